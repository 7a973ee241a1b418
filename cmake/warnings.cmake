# The project's warning set, as one interface target that every target built from the project's
# sources links (corvane_use_warnings, called once every directory has been added, so a new
# executable or library cannot miss it). Warnings become errors only when asked for: the team's
# builds (`make test`, CI, the presets) turn CORVANE_WERROR on, while a user's compiler or
# optimisation level that the team does not run never breaks the build.
option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)

# Links corvane_warnings privately into every compiled target of `dir` and its subdirectories.
function(corvane_use_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # The property, not target_link_libraries: it is the same whichever signature the target's
      # own links used, and it does not pass the options on to the target's users.
      set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES corvane_warnings)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    corvane_use_warnings(${subdirectory})
  endforeach()
endfunction()
