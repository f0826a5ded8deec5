# The packages' version, from the tree and its history alone: tags are never consulted, so a
# commit has the same version in every full clone, tagged or not.
#
# The newest entry of packaging/changelog names the version, and its distribution says whether it
# is released: UNRELEASED while it is being made, anything else (stable) once it is. An entry's
# release commit is where main's history first says so: walking back the first-parent commits
# that change packaging/changelog, the oldest of the unbroken run whose newest entry is that
# entry, released (an earlier period that said so and was then UNRELEASED again is no release).
# 0.1.0 came before the changelog: its release commit is EZO_FIRST_RELEASE's.
#
#   newest entry 0.3.0 UNRELEASED       0.3.0~git212.g0123456789ab  (212: every commit there is)
#   at 0.3.0's release commit           0.3.0
#   5 commits after it, still 0.3.0     0.3.0+git5.g0123456789ab
#   next entry 0.4.0 UNRELEASED         0.4.0~git219.g0123456789ab
#   a shallow clone, entry 0.4.0        0.4.0~~shallow.g0123456789ab (below every ~git build)
#   uncommitted changes                 the above, then .dirty
#   no git checkout (a tarball)         0.4.0~~tarball; at or after a release, the entry as it is
#
# It depends on the commit alone: no clock, no tag, a fixed length of hash. A shallow clone
# cannot count: its builds sort before any full clone's of the same entry, but not among
# themselves. EZO_VERSION, where given, labels the build instead (an older version to upgrade
# from, say).
#
# Included from the top CMakeLists.txt before project(). Run as a script, it prints a line:
#   cmake -DSOURCE_DIR=DIR -P packaging/version.cmake                 VERSION COMMIT_TIME
#   cmake -DSOURCE_DIR=DIR -DEZO_PREVIOUS=ON -P packaging/version.cmake  VERSION COMMIT
# the latter the release before this build (before the newest entry, released or not) and its
# full commit; where there is none, or a shallow clone or tarball cannot tell, it fails.

# The release that came before packaging/changelog: version and commit. Only a test moves it.
if(NOT DEFINED EZO_FIRST_RELEASE)
  set(EZO_FIRST_RELEASE "0.1.0 00fd471f718ddba3ecaabd25a906cd23128f1ffe")
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(ezo_git out)
  execute_process(COMMAND git -C "${EZO_SOURCE_DIR}" ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# An entry's header: its version X.Y.Z, and 1 if released (any distribution but UNRELEASED).
function(ezo_parse_entry header version_out released_out)
  set(word "[A-Za-z0-9./+-]+")
  if(header MATCHES "^[a-z0-9.+-]+ \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) (${word}( ${word})*)")
    set(${version_out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    if(CMAKE_MATCH_2 STREQUAL "UNRELEASED")
      set(${released_out} 0 PARENT_SCOPE)
    else()
      set(${released_out} 1 PARENT_SCOPE)
    endif()
  else()
    set(${version_out} "" PARENT_SCOPE)
    set(${released_out} 0 PARENT_SCOPE)
  endif()
endfunction()

function(ezo_newest_entry changelog)
  file(STRINGS "${changelog}" header LIMIT_COUNT 1)
  ezo_parse_entry("${header}" version released)
  if(NOT version)
    message(FATAL_ERROR "${changelog}: the newest entry names no version X.Y.Z and "
                        "distribution: '${header}'")
  endif()
  set(EZO_RELEASE "${version}" PARENT_SCOPE)
  set(EZO_RELEASED "${released}" PARENT_SCOPE)
endfunction()

# The first-parent commits that change packaging/changelog, newest first, each as
# COMMIT:VERSION:RELEASED of its newest entry (VERSION empty where it has none).
function(ezo_changelog_history out)
  ezo_git(log log --first-parent --format=%H HEAD -- packaging/changelog)
  string(REPLACE "\n" ";" commits "${log}")
  set(history "")
  if(commits)
    # Every commit's first header line in one call.
    ezo_git(headers grep --no-color --max-count=1 -e "^[^ ]" ${commits} -- packaging/changelog)
    if(NOT headers)
      # The oldest of them made the file: there is always a line to find.
      message(FATAL_ERROR "git grep found no changelog in the history (git 2.38 or later "
                          "is needed)")
    endif()
    foreach(commit ${commits})
      set(version "")
      set(released 0)
      if(headers MATCHES "(^|\n)${commit}:packaging/changelog:([^\n]*)")
        ezo_parse_entry("${CMAKE_MATCH_2}" version released)
      endif()
      list(APPEND history "${commit}:${version}:${released}")
    endforeach()
  endif()
  set(${out} "${history}" PARENT_SCOPE)
endfunction()

# From the history: EZO_RELEASE_COMMIT, the newest entry's release commit (empty unless HEAD's
# newest entry is it, released), and EZO_PREVIOUS_VERSION and EZO_PREVIOUS_COMMIT, the newest
# release of another version before it (empty where there is none).
function(ezo_releases release released)
  ezo_changelog_history(history)
  string(REPLACE " " ";" first "${EZO_FIRST_RELEASE}")
  list(GET first 0 first_version)
  list(GET first 1 first_commit)
  set(release_commit "")
  set(previous "")
  set(previous_commit "")
  set(state run)
  if(NOT released)
    set(state seek)
  endif()
  foreach(item ${history})
    string(REPLACE ":" ";" item "${item}")
    list(GET item 0 commit)
    list(GET item 1 version)
    list(GET item 2 is_released)
    if(state STREQUAL "run")
      if(version STREQUAL release AND is_released)
        set(release_commit "${commit}")
        continue()
      endif()
      set(state seek)
    endif()
    if(state STREQUAL "seek")
      # An earlier period of this same version released was withdrawn: no release.
      if(is_released AND NOT version STREQUAL release)
        set(previous "${version}")
        set(previous_commit "${commit}")
        set(state previous)
      endif()
    elseif(version STREQUAL previous AND is_released)
      set(previous_commit "${commit}")
    else()
      break()
    endif()
  endforeach()
  # The first release stands for its version where it is in this history.
  if((release_commit AND release STREQUAL first_version) OR previous STREQUAL first_version OR
     (NOT previous AND NOT release STREQUAL first_version))
    execute_process(COMMAND git -C "${EZO_SOURCE_DIR}" merge-base --is-ancestor "${first_commit}"
                            HEAD RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  else()
    set(status 1)
  endif()
  if(status EQUAL 0)
    if(release_commit AND release STREQUAL first_version)
      set(release_commit "${first_commit}")
    endif()
    if(previous STREQUAL first_version OR (NOT previous AND NOT release STREQUAL first_version))
      set(previous "${first_version}")
      set(previous_commit "${first_commit}")
    endif()
  endif()
  set(EZO_RELEASE_COMMIT "${release_commit}" PARENT_SCOPE)
  set(EZO_PREVIOUS_VERSION "${previous}" PARENT_SCOPE)
  set(EZO_PREVIOUS_COMMIT "${previous_commit}" PARENT_SCOPE)
endfunction()

# Sets EZO_RELEASE (the newest entry's version), EZO_VERSION, EZO_COMMIT (empty without git),
# EZO_COMMIT_TIME (seconds since 1970) and EZO_COMMIT_DATE (RFC 2822), EZO_PREVIOUS_VERSION and
# EZO_PREVIOUS_COMMIT (the release before; empty where there is none), EZO_PREVIOUS_UNKNOWN (why
# that cannot be told, if so) and EZO_GIT_FILES: the files whose change means another commit.
function(ezo_version)
  ezo_newest_entry("${EZO_SOURCE_DIR}/packaging/changelog")
  set(release "${EZO_RELEASE}")
  set(given "${EZO_VERSION}")
  # One call: the checkout's top, whether it is shallow, and the files that tell of a new commit.
  ezo_git(where rev-parse --show-toplevel --is-shallow-repository --path-format=absolute
          --git-path HEAD --git-path packed-refs --git-path shallow)
  string(REPLACE "\n" ";" where "${where}")
  set(top "")
  get_filename_component(source "${EZO_SOURCE_DIR}" REALPATH)
  if(where)
    list(POP_FRONT where top shallow)
    get_filename_component(top "${top}" REALPATH)
  endif()
  set(commit "")
  set(commit_time "")
  set(commit_date "")
  set(files "")
  set(EZO_PREVIOUS_VERSION "")
  set(EZO_PREVIOUS_COMMIT "")
  set(unknown "")
  if(NOT top STREQUAL source)
    if(EXISTS "${source}/.git")
      message(FATAL_ERROR "${source}/.git is there but git cannot read it (is git installed, "
                          "is the checkout another user's?)")
    endif()
    # Not a checkout of its own (a tarball, or unpacked inside another repository): a released
    # entry is that release; an unreleased one sorts before every build of it from git, so that
    # the release still upgrades it.
    if(EZO_RELEASED)
      set(version "${release}")
    else()
      set(version "${release}~~tarball")
    endif()
    set(unknown "${source} is no git checkout")
  else()
    ezo_git(head log -1 --format=%H%n%ct%n%cD HEAD)
    if(NOT head)
      message(FATAL_ERROR "${source}: a git checkout without a commit")
    endif()
    string(REPLACE "\n" ";" head "${head}")
    list(GET head 0 commit)
    list(GET head 1 commit_time)
    list(GET head 2 commit_date)
    set(files "${where}")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      ezo_git(branch symbolic-ref -q HEAD)
      if(branch)
        ezo_git(file rev-parse --path-format=absolute --git-path ${branch})
        list(APPEND files "${file}")
      endif()
    endif()
    string(SUBSTRING "${commit}" 0 12 hash)
    ezo_git(changes status --porcelain --untracked-files=no)
    if(shallow STREQUAL "true")
      # No history to count or to find the releases in.
      set(version "${release}~~shallow.g${hash}")
      set(unknown "a shallow clone cannot tell (git fetch --unshallow)")
    else()
      ezo_releases("${release}" "${EZO_RELEASED}")
      if(EZO_PREVIOUS_VERSION AND release VERSION_LESS EZO_PREVIOUS_VERSION)
        message(FATAL_ERROR "packaging/changelog's newest entry (${release}) is older than the "
                            "release ${EZO_PREVIOUS_VERSION} before it (commit "
                            "${EZO_PREVIOUS_COMMIT}): add an entry for the next release, newer "
                            "than ${EZO_PREVIOUS_VERSION}, as UNRELEASED")
      endif()
      if(EZO_RELEASE_COMMIT STREQUAL commit AND NOT changes)
        set(version "${release}")
      elseif(EZO_RELEASE_COMMIT)
        ezo_git(count rev-list --count "${EZO_RELEASE_COMMIT}..HEAD")
        set(version "${release}+git${count}.g${hash}")
      else()
        ezo_git(count rev-list --count HEAD)
        set(version "${release}~git${count}.g${hash}")
      endif()
      if(NOT EZO_PREVIOUS_VERSION)
        set(unknown "no release before ${release} in this history")
      endif()
    endif()
    if(changes)
      string(APPEND version ".dirty")
    endif()
  endif()
  if(given)
    if(NOT given MATCHES "^[0-9][A-Za-z0-9.+~]*$")
      message(FATAL_ERROR "EZO_VERSION '${given}' is no Debian version of a native package")
    endif()
    set(version "${given}")
  endif()
  if(NOT commit_time)
    # No commit to date it: the newest entry's date, which the tree holds.
    file(STRINGS "${EZO_SOURCE_DIR}/packaging/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" commit_date "${trailer}")
  endif()
  set(EZO_RELEASE "${release}" PARENT_SCOPE)
  set(EZO_VERSION "${version}" PARENT_SCOPE)
  set(EZO_COMMIT "${commit}" PARENT_SCOPE)
  set(EZO_COMMIT_TIME "${commit_time}" PARENT_SCOPE)
  set(EZO_COMMIT_DATE "${commit_date}" PARENT_SCOPE)
  set(EZO_PREVIOUS_VERSION "${EZO_PREVIOUS_VERSION}" PARENT_SCOPE)
  set(EZO_PREVIOUS_COMMIT "${EZO_PREVIOUS_COMMIT}" PARENT_SCOPE)
  set(EZO_PREVIOUS_UNKNOWN "${unknown}" PARENT_SCOPE)
  set(EZO_GIT_FILES "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR [-DEZO_VERSION=V | -DEZO_PREVIOUS=ON] "
                        "-P version.cmake")
  endif()
  set(EZO_SOURCE_DIR "${SOURCE_DIR}")
  ezo_version()
  if(EZO_PREVIOUS)
    if(NOT EZO_PREVIOUS_VERSION)
      message(FATAL_ERROR "no previous release: ${EZO_PREVIOUS_UNKNOWN}")
    endif()
    execute_process(COMMAND echo "${EZO_PREVIOUS_VERSION} ${EZO_PREVIOUS_COMMIT}")
  else()
    execute_process(COMMAND echo "${EZO_VERSION} ${EZO_COMMIT_TIME}")
  endif()
else()
  set(EZO_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
  set(EZO_VERSION "" CACHE STRING
      "Version to label the packages with, instead of the one taken from git and the changelog")
  ezo_version()
  message(STATUS "Version: ${EZO_VERSION}")
  # Another commit or a new entry configures again, so that the version follows.
  foreach(file ${EZO_GIT_FILES} "${EZO_SOURCE_DIR}/packaging/changelog")
    if(EXISTS "${file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
endif()
