# One warning policy for every target of the project.
add_library(kavri_warnings INTERFACE)
target_compile_options(kavri_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(KAVRI_WERROR)
  target_compile_options(kavri_warnings INTERFACE -Werror)
endif()

# kavri_target_defaults(<target>): the flags every first-party target gets.
function(kavri_target_defaults target)
  target_link_libraries(${target} PRIVATE kavri_warnings)
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
