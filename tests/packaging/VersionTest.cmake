# The packages' version from a git checkout in each state it can be in.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P VersionTest.cmake
include("${SOURCE_DIR}/packaging/PackageVersion.cmake")
find_program(GIT git REQUIRED)
find_program(DPKG dpkg)

set(repo "${WORK_DIR}/repo")
file(REMOVE_RECURSE "${repo}")
file(MAKE_DIRECTORY "${repo}")

function(git)
  execute_process(COMMAND "${GIT}" -C "${repo}" -c user.name=t -c user.email=t@localhost ${ARGN}
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "git ${ARGN}: ${error}")
  endif()
endfunction()

set(failures 0)
# expect(<what> <regex>): the version of the checkout as it is now matches <regex>.
function(expect what regex)
  pv_package_version(version epoch 1.2.3 "${repo}")
  if(NOT version MATCHES "${regex}")
    message(SEND_ERROR "${what}: version '${version}', expected to match '${regex}'")
  else()
    message(STATUS "${what}: ${version}")
  endif()
  set(last_version "${version}" PARENT_SCOPE)
  set(last_epoch "${epoch}" PARENT_SCOPE)
endfunction()

# Not a checkout of its own (a source tarball unpacked in the build folder of this one):
# the plain version.
expect("no checkout" "^1\\.2\\.3$")

git(init -q)
file(WRITE "${repo}/a.txt" "one\n")
file(WRITE "${repo}/.gitignore" "build/\n")
git(add .)
git(commit -q -m first --date=2026-01-02T03:04:05Z)
execute_process(COMMAND "${GIT}" -C "${repo}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPEAT "[0-9]" 14 stamp)
set(dirty "^1\\.2\\.3\\+dirty\\.${stamp}\\.g${commit}$")

expect("committed" "^1\\.2\\.3$")
execute_process(COMMAND "${GIT}" -C "${repo}" log -1 --format=%ct
  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT last_epoch STREQUAL commit_time)
  message(SEND_ERROR "committed: SOURCE_DATE_EPOCH ${last_epoch}, expected the commit's ${commit_time}")
endif()

# Ignored files are no change: the build folder lives in the tree.
file(WRITE "${repo}/build/out.o" "x")
expect("ignored file" "^1\\.2\\.3$")

file(WRITE "${repo}/a.txt" "two\n")
expect("changed file" "${dirty}")
if(DPKG)
  # A dirty package sorts after the release it starts from, so it installs over it.
  execute_process(COMMAND "${DPKG}" --compare-versions "${last_version}-1" gt "1.2.3-1"
    RESULT_VARIABLE older)
  if(older)
    message(SEND_ERROR "'${last_version}-1' does not sort after '1.2.3-1'")
  endif()
endif()
git(add a.txt)
expect("staged change" "${dirty}")
git(checkout -q HEAD -- a.txt)
expect("change undone" "^1\\.2\\.3$")

file(WRITE "${repo}/new.cpp" "int x;\n")
expect("untracked file" "${dirty}")
file(REMOVE "${repo}/new.cpp")

file(REMOVE "${repo}/a.txt")
expect("deleted file" "${dirty}")
