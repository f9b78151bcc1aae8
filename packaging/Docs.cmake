# What the package ships besides the programs: manual pages, the copyright
# file, the changelog and the package's own lintian overrides. Manual pages and
# the changelog are compressed with gzip -9n (no name, no time stamp), so the
# package is the same from one build to the next.
set(ORDWYN_DOCS_DIR ${PROJECT_BINARY_DIR}/packaging/doc)
set(ORDWYN_DOCS_OUTPUTS)

function(ordwyn_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORDWYN_DOCS_DIR}
    COMMAND sh -c "gzip -9n -c '${source}' > '${output}'"
    DEPENDS ${source}
    VERBATIM)
  set(ORDWYN_DOCS_OUTPUTS ${ORDWYN_DOCS_OUTPUTS} ${output} PARENT_SCOPE)
endfunction()

foreach(page tolvane.8 tolvanecfg.1 tolvanesim.1 tolvanesend.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  ordwyn_gzip(${PROJECT_SOURCE_DIR}/packaging/man/${page} ${ORDWYN_DOCS_DIR}/${page}.gz)
  install(FILES ${ORDWYN_DOCS_DIR}/${page}.gz DESTINATION usr/share/man/man${section})
endforeach()
# A native package keeps its Debian changelog as changelog.gz.
ordwyn_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${ORDWYN_DOCS_DIR}/changelog.gz)
add_custom_target(ordwyn_docs ALL DEPENDS ${ORDWYN_DOCS_OUTPUTS})

install(FILES ${ORDWYN_DOCS_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION usr/share/doc/ordwyn-client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME ordwyn-client)

# The programs on the PATH too, so that their manual pages have a command to
# go with. Each link resolves to the application folder, which the programs
# take from their own executable.
foreach(link usr/sbin/tolvane usr/bin/tolvanecfg usr/bin/tolvanesim usr/bin/tolvanesend)
  get_filename_component(program ${link} NAME)
  get_filename_component(folder ${link} DIRECTORY)
  if(TARGET ${program})
    file(MAKE_DIRECTORY ${ORDWYN_DOCS_DIR}/links/${folder})
    file(CREATE_LINK /${ORDWYN_APPDIR}/${program} ${ORDWYN_DOCS_DIR}/links/${link} SYMBOLIC)
    install(FILES ${ORDWYN_DOCS_DIR}/links/${link} DESTINATION ${folder})
  endif()
endforeach()
