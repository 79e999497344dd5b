# Product settings that are build choices rather than code. Everything here can
# be overridden with -D on the cmake command line.
set(KAVRI_BUNDLE_ID "org.kavri.Fenwarden" CACHE STRING "Identifier used as log subsystem and notification app name")
set(KAVRI_KEYCHAIN_SERVICE "org.kavri.Fenwarden.header" CACHE STRING "Secret Service 'service' attribute of header copies")
set(KAVRI_UPDATE_HOST "updates.kavri.app" CACHE STRING "The only host an update manifest may point downloads at")
set(KAVRI_UPDATE_PUBLIC_KEYS "" CACHE STRING "Semicolon-separated base64 (X9.63 or SPKI DER) P-256 keys that may sign update manifests")
