# Product settings that are build choices rather than code. Everything here can
# be overridden with -D on the cmake command line.
set(KAVRI_BUNDLE_ID "org.kavri.Fenwarden" CACHE STRING "Identifier used as log subsystem and notification app name")
set(KAVRI_KEYCHAIN_SERVICE "com.orvistane.kavri.header" CACHE STRING "Secret Service 'service' attribute of header copies")
set(KAVRI_KEYCHAIN_LEGACY_SERVICE "com.orvistane.fenwarden.header" CACHE STRING "Service attribute of header copies made by the older product generation (read only)")
set(KAVRI_RP_ID "kavri.app" CACHE STRING "FIDO2 relying-party id under which every drive credential is made")
set(KAVRI_UPDATE_HOST "updates.kavri.app" CACHE STRING "The only host an update manifest may point downloads at")
set(KAVRI_UPDATE_PUBLIC_KEYS "" CACHE STRING "Semicolon-separated standard base64 DER SubjectPublicKeyInfo P-256 keys that may sign update manifests")

# What the update service fetches and accepts on Linux: the manifest of this
# platform and architecture on the update host, and a Debian package of this
# name for this architecture (or "all").
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _kavri_dpkg_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _kavri_dpkg_arch)
  set(_kavri_dpkg_arch "amd64")
endif()
set(KAVRI_DEB_ARCHITECTURE "${_kavri_dpkg_arch}" CACHE STRING "Debian architecture an update package must be built for")
set(KAVRI_DEB_PACKAGE "kavri" CACHE STRING "Debian package name an update package must carry")
set(KAVRI_UPDATE_MANIFEST_PATH "/latest/KAVRI/linux-${KAVRI_DEB_ARCHITECTURE}.json" CACHE STRING
    "Path of the signed update manifest on the update host; its signature lies beside it with \".sig\" appended")
set(KAVRI_KEY_SUPPORT_URL "https://kavri.app/support/keys" CACHE STRING "The maker's key-management web page that alerts link to")
