// The disk-image tool run for real: images made, attached through FUSE and
// loop devices, written, detached and attached again.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ToolArguments.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
namespace status = kavri::ToolContract::status;

// Runs the disk-image tool from create through attach to detach and checks exit statuses, parsed
// answers and the files seen under the mount folder. The path is much the same throughout: create
// yields the image path, an attach yields entities with devices and mount points, listed looks the
// image up among the attached ones, and detach accepts a device, a mount path or the image path. A
// detach comes before an image is attached afresh, because attaching an attached image answers the
// attachment it already has. Failures are told apart by status, with wrong passphrase, missing
// image, foreign folder and bad usage kept distinct.
TEST_F(DiskImageToolsTest, FilesSurviveDetachAndAttachAgain) {
  const auto image = create("roundtrip");
  auto attached = attachAt(image, "mnt");
  ASSERT_EQ(attached.mountPoint(), (dir / "mnt").string());
  // 5 << 20 is 5,242,880 bytes, 5 MiB. The hash is taken while this attachment is up, to be
  // compared after the next one.
  writeFile(dir / "mnt" / "data.bin", 5 << 20, 1);
  writeAll(dir / "mnt" / "note.txt", "kept across detach");
  const auto hash = sha256File(dir / "mnt" / "data.bin");

  // The assertion ends the test if this fails: with the image still attached, the second attach
  // would answer the old attachment and the files would prove nothing about what the bundle kept.
  const auto detached = detach(attached.container());
  ASSERT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(listed(image));
  EXPECT_FALSE(mountedAt(dir / "mnt"));

  attached = attachAt(image, "mnt");
  EXPECT_EQ(sha256File(dir / "mnt" / "data.bin"), hash);
  EXPECT_EQ(readText(dir / "mnt" / "note.txt"), "kept across detach");
  // A mount path names the image as well as a device does.
  EXPECT_EQ(detach((dir / "mnt").string()).status, 0);
}

// The application hands the tool its arguments on standard input, ahead of
// the passphrase, so that no command line names the image or its mode.
TEST_F(DiskImageToolsTest, ArgumentsOnStandardInputActAsOnTheCommandLine) {
  const auto image = create("stdinargs");
  // The passphrase follows the encoded arguments with nothing in between, so the tool has to learn
  // from the frame alone where the arguments stop. A byte too many or too few would spoil the
  // passphrase and fail the attach.
  const auto attached = runTool(
      "hdiutil", {"-stdinargs"},
      kavri::ToolArguments::encode({"attach", "-stdinpass", "-plist", "-noautoopen", "-readonly", "-mountpoint",
                                    (dir / "mnt").string(), image.string()}) +
          "pass-word");
  ASSERT_EQ(attached.status, 0) << attached.err;
  // runTool returns raw output, so the answer is parsed here to reach the mount point.
  EXPECT_EQ(Attached{parseEntities(attached.out)}.mountPoint(), (dir / "mnt").string());
  EXPECT_EQ(listed(image)->writeable, false);
  // Detach needs no passphrase, so nothing follows the frame. The image path itself names the
  // attachment here.
  const auto detached = runTool("hdiutil", {"-stdinargs"}, kavri::ToolArguments::encode({"detach", image.string()}));
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_FALSE(listed(image));
  // A frame of another shape is a usage error.
  const auto refused = runTool("hdiutil", {"-stdinargs"}, std::string("2\ninfo"));
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("hdiutil: the arguments on standard input end early"), std::string::npos) << refused.err;
}

TEST_F(DiskImageToolsTest, InfoListsTheHelperOwnerAndDevicesOfEachImage) {
  const auto image = create("listed");
  const auto attached = attachAt(image, "mnt");
  const auto entry = listed(image);
  // Ends the test when the image is not listed, since the lines below read through entry.
  ASSERT_TRUE(entry);
  EXPECT_TRUE(processRuns(entry->helperPid));
  std::error_code error;
  // /proc/PID/exe links to the running binary, and filename() drops its folder, so the place of
  // installation does not matter. With the error argument a failed read gives an empty path, which
  // fails the comparison instead of throwing.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(entry->helperPid) + "/exe", error).filename(),
            "kavri-diskimage-helper");
  EXPECT_EQ(entry->ownerUid, static_cast<long>(::getuid()));
  EXPECT_EQ(entry->diskimages2, false);
  EXPECT_EQ(entry->writeable, true);
  // Order counts: index 0 is the whole disk, index 1 the partition that carries the mount.
  // Asserting the size keeps both indexes in range.
  ASSERT_EQ(entry->entities.size(), 2u);
  EXPECT_EQ(entry->entities[0].device, attached.wholeDisk());
  EXPECT_EQ(entry->entities[1].mountPoint, (dir / "mnt").string());
}

TEST_F(DiskImageToolsTest, WrongPassphraseIsAnAuthenticationErrorAndAttachesNothing) {
  const auto image = create("guarded", "the right one");
  const auto result = runTool("hdiutil", {"attach", "-stdinpass", "-plist", image.string()}, "the wrong one");
  EXPECT_EQ(result.status, status::authentication) << result.err;
  // Lowercased first, so that the wording counts and not its capitals.
  EXPECT_NE(lowercase(result.err).find("authentication error"), std::string::npos) << result.err;
  EXPECT_FALSE(listed(image));
}

TEST_F(DiskImageToolsTest, ReadOnlyAttachReadsAndChangesNothing) {
  const auto image = create("readonly");
  auto attached = attachAt(image, "mnt");
  writeAll(dir / "mnt" / "note.txt", "written before");
  ASSERT_EQ(detach(attached.container()).status, 0);
  // Hashed after the detach, when the writes above have reached the bands. Taken while attached,
  // data still on its way could change a band later and look like a write by the read-only attach.
  const auto before = bandHashes(image);

  attached = attach(image, {"-readonly", "-mountpoint", (dir / "mnt").string()});
  EXPECT_EQ(readText(dir / "mnt" / "note.txt"), "written before");
  EXPECT_EQ(listed(image)->writeable, false);
  const int fd = ::open((dir / "mnt" / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(fd, -1);
  // EROFS shows that the mount itself is read-only; a mere lack of permission would give EACCES.
  EXPECT_EQ(errno, EROFS);
  ASSERT_EQ(detach(attached.wholeDisk()).status, 0);
  // Comparing the whole result catches a band added or removed as well as one whose content
  // changed.
  EXPECT_EQ(bandHashes(image), before);
}

TEST_F(DiskImageToolsTest, NomountAttachReportsContentHintsAndMountsNothing) {
  const auto image = create("nomount");
  const auto attached = attach(image, {"-nomount", "-noverify"});
  ASSERT_EQ(attached.entities.size(), 2u);
  EXPECT_EQ(attached.entities[0].hint, "GUID_partition_scheme");
  EXPECT_EQ(attached.entities[1].hint, "EF57347C-0000-11AA-AA11-00306543ECAC");
  // Linux puts a p between a disk name that ends in a digit and the partition number: /dev/loop3
  // has /dev/loop3p1.
  EXPECT_EQ(attached.entities[1].device, attached.wholeDisk() + "p1");
  for (const auto& entity : attached.entities) EXPECT_FALSE(entity.mountPoint);
  // The loop above trusts the tool's answer; this one reads the system's mount table, so a mount
  // that was made but not reported fails too.
  for (const auto& mount : kavri::MountInfo::read()) EXPECT_NE(mount.source, attached.container());
  const auto result = detach(attached.wholeDisk(), true);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(listed(image));
}

TEST_F(DiskImageToolsTest, AttachingAnAttachedImageAnswersItsAttachment) {
  const auto image = create("twice");
  const auto first = attach(image, {"-nomount"});
  const auto second = attachAt(image, "mnt");
  // The same disk means that the second attach took over the first one's device. The first asked
  // for no mount, so the mount point below was added to an attachment already there.
  EXPECT_EQ(second.wholeDisk(), first.wholeDisk());
  EXPECT_EQ(second.mountPoint(), (dir / "mnt").string());
  // The passphrase is still checked for an image that is attached already.
  const auto wrong = runTool("hdiutil", {"attach", "-stdinpass", "-plist", image.string()}, "wrong");
  EXPECT_EQ(wrong.status, status::authentication) << wrong.err;
  EXPECT_NE(lowercase(wrong.err).find("authentication error"), std::string::npos);
}

TEST_F(DiskImageToolsTest, TwoImagesAttachedAtOnceKeepTheirOwnFiles) {
  const auto one = create("one", "first pass");
  const auto two = create("two", "second pass");
  const auto a = attachAt(one, "a", "first pass");
  const auto b = attachAt(two, "b", "second pass");
  EXPECT_NE(a.wholeDisk(), b.wholeDisk());
  writeAll(dir / "a" / "which.txt", "one");
  writeAll(dir / "b" / "which.txt", "two");
  EXPECT_TRUE(listed(one) && listed(two));
  // Detached while the other stays mounted: the next read fails if this detach reaches beyond its
  // own image.
  ASSERT_EQ(detach(a.wholeDisk()).status, 0);
  EXPECT_EQ(readText(dir / "b" / "which.txt"), "two");
  ASSERT_EQ(detach(b.wholeDisk()).status, 0);
  // Attached again after both were detached, so the text comes from the bundle and shows that the
  // other image's write did not land in it.
  attachAt(one, "a", "first pass");
  EXPECT_EQ(readText(dir / "a" / "which.txt"), "one");
}

TEST_F(DiskImageToolsTest, WithoutAMountPointVolumesMountUnderTheUsersVolumesFolderByName) {
  // The one test that uses the real volumes folder; its names are unique.
  const std::string name = "KAVRI-TEST-" + std::to_string(::getpid());
  const std::filesystem::path media = "/media";
  // Noted before the first attach, which may create these folders. Asked later, the cleanup could
  // not tell the folders it found from those the test caused.
  const bool mediaExisted = std::filesystem::exists(media), folderExisted = std::filesystem::exists(media / "root");
  const auto one = create("named-one", "pass-word", "512m", name);
  const auto two = create("named-two", "pass-word", "512m", name);
  const auto a = attach(one, {});
  const auto b = attach(two, {});
  const auto folder = media / "root";
  EXPECT_EQ(a.mountPoint(), (folder / name).string());
  // Both volumes have the same name, so the second attached gets a number: with process id 4321
  // the folders are "KAVRI-TEST-4321" and "KAVRI-TEST-4321 1".
  EXPECT_EQ(b.mountPoint(), (folder / (name + " 1")).string());
  ASSERT_EQ(detach(a.mountPoint()).status, 0);
  ASSERT_EQ(detach(b.mountPoint()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / name));
  EXPECT_FALSE(std::filesystem::exists(folder / (name + " 1")));
  // The tool keeps the volumes folder; the test leaves the system as it was.
  std::error_code error;
  // remove deletes a folder only when it is empty, and error keeps a refusal from throwing. The
  // inner folder goes first, as media cannot be removed while it holds it.
  if (!folderExisted) std::filesystem::remove(folder, error);
  if (!mediaExisted) std::filesystem::remove(media, error);
}

TEST_F(DiskImageToolsTest, CreateRefusesAnExistingPathAndTooSmallASize) {
  const auto image = create("exists");
  const auto again = runTool("hdiutil", {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                                         "-stdinpass", "-volname", "X", "-size", "512m", image.string()},
                             "pass");
  EXPECT_EQ(again.status, status::alreadyExists) << again.err;
  // The refused create must leave the bundle it ran into with its token, without which the image
  // could not be opened.
  EXPECT_TRUE(std::filesystem::exists(image / "token"));
  const auto tiny = runTool("hdiutil", {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                                        "-stdinpass", "-volname", "X", "-size", "10m", (dir / "tiny").string()},
                            "pass");
  EXPECT_EQ(tiny.status, status::usage) << tiny.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "tiny.sparsebundle"));
}

// What is not there and what is no image of ours fail with statuses of
// their own, neither of them a wrong passphrase.
TEST_F(DiskImageToolsTest, AMissingImageAndAForeignFolderSayWhichByTheirStatus) {
  const auto missing = runTool("hdiutil", {"attach", "-stdinpass", "-plist", (dir / "none.sparsebundle").string()}, "pass");
  EXPECT_EQ(missing.status, status::notFound) << missing.err;
  const auto foreign = dir / "foreign.sparsebundle";
  std::filesystem::create_directories(foreign);
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // tool runs. The folder has the right extension and an Info.plist, which must not be enough to
  // pass for an image.
  std::ofstream(foreign / "Info.plist") << "not a property list";
  const auto refused = runTool("hdiutil", {"attach", "-stdinpass", "-plist", foreign.string()}, "pass");
  EXPECT_EQ(refused.status, status::invalidImage) << refused.err;
  EXPECT_FALSE(listed(foreign));
}

// The cost of the token's key derivation is the caller's call: light for a
// passphrase it says is random, full for one a person may have typed; the
// token records it and attach follows it either way.
TEST_F(DiskImageToolsTest, ATokenIsStretchedFullyUnlessTheCallerSaysItsPassphraseIsRandom) {
  const auto typed = create("typed", "a person's words");
  const auto random = dir / "random.sparsebundle";
  const std::string key = "Hc0aTn9xQ2m3ZyVb7Lk4WcPq1sR8uEoDfGhJiKlMnOp";
  const auto made = runTool("hdiutil",
                            {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass",
                             "-randompass", "-volname", "KAVRI", "-size", "128m", random.string()},
                            key);
  ASSERT_EQ(made.status, 0) << made.err;
  const auto costOf = [](const std::filesystem::path& image) {
    std::ifstream in(image / "token", std::ios::binary);
    // The byte at offset 17 is the exponent of scrypt's N: 15 means N = 32,768 and 10 means 1,024,
    // a 32nd of the work. get() returns -1 past the end, so a token that is too short fails both
    // comparisons.
    in.seekg(17);
    return in.get();
  };
  EXPECT_EQ(costOf(typed), 15);
  EXPECT_EQ(costOf(random), 10);

  // The lighter cost must not loosen the check itself: one character too many is still refused.
  EXPECT_NE(runTool("hdiutil", {"attach", "-stdinpass", "-plist", random.string()}, key + "x").status, 0);
  const auto attached = attachAt(random, "mnt", key);
  EXPECT_EQ(detach(attached.container()).status, 0);
}
