# Compiles the console's page files (src/web/static/*) into the executable as byte arrays.
file(GLOB CORVANE_STATIC_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/web/static/*)
if(CORVANE_STATIC_FILES AND TARGET corvane_web)
  set(embedded ${CMAKE_BINARY_DIR}/generated/static_files.cpp)
  # One argument for the whole list: a ";" list would become several arguments, and a
  # space-separated one is split by the shell that runs the command.
  string(JOIN "|" embedded_files_arg ${CORVANE_STATIC_FILES})
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DOUT=${embedded} -DFILES=${embedded_files_arg}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${CORVANE_STATIC_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    VERBATIM)
  target_sources(corvane_web PRIVATE ${embedded})
endif()
