# kavri_use_update_keys(<target> <keys>)
# Gives the target the build's update keys as KAVRI_UPDATE_PUBLIC_KEYS. The
# setting is a CMake list ("A;B"), and a semicolon in a definition splits it
# into two broken ones, so the keys reach the compiler joined by commas
# instead (standard base64 holds none).
function(kavri_use_update_keys target keys)
  string(REPLACE ";" "," joined "${keys}")
  target_compile_definitions(${target} PRIVATE "KAVRI_UPDATE_PUBLIC_KEYS=\"${joined}\"")
endfunction()
