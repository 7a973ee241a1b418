# The project's warning set, as one interface target that every module links (and so every
# target that links a module). Warnings become errors only when asked for: the team's builds
# (`make test`, CI) turn CORVANE_WERROR on, while a user's compiler or optimisation level that
# the team does not run never breaks the build.
option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
