# How fast the tree builds. The test command builds it up to three times
# (plain, sanitized, fuzzing) on what may be a two-core machine. Unity
# batches change which code shares an object file, and so what a program
# linking a library takes in with what it calls: the libraries of the disk
# tools stay out of them (cmake/KavriToolLinking.cmake).

# mold links the few dozen test programs, each pulling in the same static
# libraries, in a fraction of the default linker's time.
option(KAVRI_MOLD "Link with mold when it is installed" ON)
if(KAVRI_MOLD)
  find_program(KAVRI_MOLD_PROGRAM mold)
  if(KAVRI_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# The test programs that need root. A build that only runs the others (the
# sanitizer pass) leaves them out of its default target.
option(KAVRI_ROOT_TESTS "Build and register the tests that need root" ON)

# Unity builds compile a library's sources a few at a time as one file, so the
# headers and templates they share are compiled once per batch rather than
# once per file. Off by default: a one-file change then recompiles its whole
# batch. A library takes part through kavri_unity_build(); a source whose
# file-local names clash with another's is kept out with
# SKIP_UNITY_BUILD_INCLUSION.
option(KAVRI_UNITY "Compile the larger libraries in unity batches" OFF)
set(KAVRI_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
function(kavri_unity_build target)
  if(KAVRI_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${KAVRI_UNITY_BATCH_SIZE})
  endif()
endfunction()
