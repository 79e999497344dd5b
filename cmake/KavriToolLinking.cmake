# The disk tools and the helper link only what they call. The helper runs with
# file capabilities, so every library it loads and every line of code it
# carries is reach an attacker has; each tool starts on every attach and
# detach, so every library it loads is start-up time too.
#
# Their libraries are split along what each program uses (FenwardenCoreBase,
# SystemKitBase, DiskImageBase), so a program never links a library it does
# not need, and they are never compiled in unity batches: the linker takes an
# object whole, and a batch that joined a source a tool calls with one that
# calls libsystemd or libplist would hand the tool both, whatever it calls.
# Each function has a section of its own, and the tools drop the ones
# nothing calls.

# kavri_tool_library(<target>): a library the disk tools link.
function(kavri_tool_library target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endfunction()

# kavri_tool_link(<target>): a disk tool or the helper. --as-needed is the
# compiler's default, except in a sanitizer build.
function(kavri_tool_link target)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--as-needed)
endfunction()
