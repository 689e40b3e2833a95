# CPack pre-build step: the finishing touches Debian's packaging helpers give
# the files of a package, done in the staging tree:
# - manual pages and Debian changelogs compressed, with no name or time stamp
#   in the gzip header, so that the same sources give the same files;
# - programs (already stripped) rid of the compiler's .comment and .note
#   sections, which nothing reads at run time.
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(_file IN LISTS _files)
  if(IS_SYMLINK "${_file}")
    continue()
  endif()
  if(_file MATCHES "/share/man/([^/]+/)?man[1-9]/[^/]+\\.[1-9][a-z]*$"
     OR _file MATCHES "/share/doc/[^/]+/changelog(\\.Debian)?$")
    execute_process(COMMAND gzip -9nf "${_file}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(_file MATCHES "/bin/[^/]+$")
    file(READ "${_file}" _magic LIMIT 4 HEX)
    if(_magic STREQUAL "7f454c46")
      execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${_file}"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endif()
endforeach()
