# The packages' version, read from the git checkout the build comes from.
#
# pv_package_version(<version-var> <epoch-var> <base> <source-dir>)
#   <version-var>  <base> for a tree without uncommitted changes; with any (staged,
#                  unstaged or untracked files that are not ignored)
#                  <base>+dirty.<UTC time yyyymmddHHMMSS>.g<commit>, so such a package
#                  says so and a later one sorts after it
#   <epoch-var>    the commit's time in seconds since 1970 (SOURCE_DATE_EPOCH for the
#                  manual pages), the current time for a changed tree
# Outside a git checkout (a source tarball, even one unpacked inside another checkout):
# <base> and the current time.
function(pv_package_version version_var epoch_var base source_dir)
  find_program(PV_GIT git)
  string(TIMESTAMP now "%s" UTC)
  set(version "${base}")
  set(epoch "${now}")
  if(PV_GIT)
    execute_process(COMMAND "${PV_GIT}" -C "${source_dir}" rev-parse --show-toplevel
      RESULT_VARIABLE failed OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND "${PV_GIT}" -C "${source_dir}" rev-parse --short=7 HEAD
      RESULT_VARIABLE no_commit OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${source_dir}" source_real)
    if(NOT failed AND top)
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND NOT no_commit AND top STREQUAL source_real)
      execute_process(COMMAND "${PV_GIT}" -C "${source_dir}" status --porcelain
        RESULT_VARIABLE status_failed OUTPUT_VARIABLE changes ERROR_VARIABLE status_error)
      if(status_failed)
        message(FATAL_ERROR "cannot tell whether ${source_dir} has uncommitted changes: ${status_error}")
      endif()
      if(changes STREQUAL "")
        execute_process(COMMAND "${PV_GIT}" -C "${source_dir}" log -1 --format=%ct
          OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
      else()
        string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
        set(version "${base}+dirty.${stamp}.g${commit}")
      endif()
    endif()
  endif()
  set(${version_var} "${version}" PARENT_SCOPE)
  set(${epoch_var} "${epoch}" PARENT_SCOPE)
endfunction()
