/*
 * Wraps another VolumeManager and passes each operation to it with unchanged arguments and
 * results. The calls that attach or detach first put a listener in place for the calling
 * operation, which turns a reported wait into a call of tell_ with the direction and the seconds
 * left. The remaining calls are forwarded bare, so a wait during them is not reported through this
 * object. Exceptions of the inner manager pass through untouched.
 */
#include "VolumeKit/ServiceWaitVolumes.hpp"

#include "SystemKit/ProcessRunner.hpp"

namespace kavri {

namespace {

ProcessRunner::ServiceWaitListener listener(const ServiceWaitVolumes::Tell& tell, bool locking) {
  // The lambda holds its own copy of tell, so it doesn't depend on the reference it was made from.
  // An empty tell would throw std::bad_function_call on the first report, so the owner must supply
  // a callable one.
  return [tell, locking](int secondsLeft) { tell(locking, secondsLeft); };
}

}  // namespace

ServiceWaitVolumes::ServiceWaitVolumes(VolumeManagerPtr inner, Tell tell)
    : inner_(std::move(inner)), tell_(std::move(tell)) {}

void ServiceWaitVolumes::create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
                                const SecureBytes& passphrase) {
  inner_->create(at, sizeMB, volumeName, passphrase);
}

MountPoint ServiceWaitVolumes::attach(const std::filesystem::path& bundle,
                                      const std::optional<std::filesystem::path>& mountpoint,
                                      const SecureBytes& passphrase, bool readOnly) {
  // The scope needs a name: an unnamed temporary would be destroyed at the semicolon, before the
  // inner attach runs.
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, false));
  return inner_->attach(bundle, mountpoint, passphrase, readOnly);
}

void ServiceWaitVolumes::attachUnmounted(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                                         bool readOnly) {
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, false));
  inner_->attachUnmounted(bundle, passphrase, readOnly);
}

MountPoint ServiceWaitVolumes::repairAndAttach(const std::filesystem::path& bundle, const SecureBytes& passphrase) {
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, false));
  // Forwarded explicitly because the base class version would only attach, without any repair.
  return inner_->repairAndAttach(bundle, passphrase);
}

void ServiceWaitVolumes::detach(const MountPoint& mount, bool force) {
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, true));
  inner_->detach(mount, force);
}

DetachReport ServiceWaitVolumes::forceDetach(const MountPoint& mount) {
  // The scope outlives the evaluation of the return expression, so it covers the whole forced
  // detach and also ends when that throws.
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, true));
  return inner_->forceDetach(mount);
}

void ServiceWaitVolumes::detachScratch(const MountPoint& mount, bool force) {
  const ProcessRunner::ServiceWaitScope scope(listener(tell_, true));
  inner_->detachScratch(mount, force);
}

std::optional<MountPoint> ServiceWaitVolumes::isAttached(const std::filesystem::path& bundle) {
  return inner_->isAttached(bundle);
}

std::vector<VolumeHolder> ServiceWaitVolumes::holders(const MountPoint& mount) { return inner_->holders(mount); }

std::optional<bool> ServiceWaitVolumes::checkAfterForcedEject(const MountPoint& mount) {
  return inner_->checkAfterForcedEject(mount);
}

std::vector<DriveWriteTrouble> ServiceWaitVolumes::writeTroubles() { return inner_->writeTroubles(); }

}  // namespace kavri
