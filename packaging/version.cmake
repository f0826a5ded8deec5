# The packages' version. The newest entry of packaging/changelog names the release; a release is
# that entry and the tag vX.Y.Z on its commit. A build of any other commit sorts after the last
# release and before the next, so that apt upgrades a release to it and it to the next release:
#
#   at tag v0.2.0                       0.2.0
#   5 commits after tag v0.2.0          0.2.0+git5.g0123456789ab   (entry still 0.2.0)
#   7 commits after v0.2.0, entry 0.3.0 0.3.0~git7.g0123456789ab   (0.3.0 not yet tagged)
#   no tag at all, entry 0.1.0          0.1.0~gitN.g0123456789ab   (N: every commit)
#   uncommitted changes                 the above, then .dirty
#
# It depends on the commit alone: no clock, and a fixed length of hash. Where there is no git
# checkout (a tarball), the entry's version is taken as it is. A shallow clone cannot count its
# commits and is refused. EZO_VERSION, where given, labels the build instead (an older version to
# upgrade from, say).
#
# Included from the top CMakeLists.txt before project(); run as a script
# (cmake -DSOURCE_DIR=DIR -P packaging/version.cmake) it prints the version and the commit's time.

function(ezo_git out)
  execute_process(COMMAND git -C "${EZO_SOURCE_DIR}" ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(ezo_newest_entry changelog)
  file(STRINGS "${changelog}" header LIMIT_COUNT 1)
  if(NOT header MATCHES "^[a-z0-9.+-]+ \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
    message(FATAL_ERROR "${changelog}: the newest entry names no version X.Y.Z: '${header}'")
  endif()
  set(EZO_RELEASE "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Sets EZO_RELEASE (the newest entry's version), EZO_VERSION, EZO_COMMIT (empty without git),
# EZO_COMMIT_TIME (seconds since 1970) and EZO_COMMIT_DATE (RFC 2822), and EZO_GIT_FILES: the
# files whose change means another commit.
function(ezo_version)
  ezo_newest_entry("${EZO_SOURCE_DIR}/packaging/changelog")
  set(release "${EZO_RELEASE}")
  set(given "${EZO_VERSION}")
  ezo_git(top rev-parse --show-toplevel)
  get_filename_component(source "${EZO_SOURCE_DIR}" REALPATH)
  if(top)
    get_filename_component(top "${top}" REALPATH)
  endif()
  set(commit "")
  set(commit_time "")
  set(commit_date "")
  set(files "")
  if(NOT top STREQUAL source)
    if(EXISTS "${source}/.git")
      message(FATAL_ERROR "${source}/.git is there but git cannot read it (is git installed, "
                          "is the checkout another user's?)")
    endif()
    # Not a checkout of its own (a tarball, or unpacked inside another repository).
    set(version "${release}")
  else()
    ezo_git(commit rev-parse --verify HEAD)
    ezo_git(shallow rev-parse --is-shallow-repository)
    ezo_git(commit_time log -1 --format=%ct HEAD)
    ezo_git(commit_date log -1 --format=%cD HEAD)
    if(NOT commit)
      message(FATAL_ERROR "${source}: a git checkout without a commit")
    endif()
    foreach(path HEAD packed-refs refs/tags)
      ezo_git(file rev-parse --path-format=absolute --git-path ${path})
      list(APPEND files "${file}")
    endforeach()
    ezo_git(branch symbolic-ref -q HEAD)
    if(branch)
      ezo_git(file rev-parse --path-format=absolute --git-path ${branch})
      list(APPEND files "${file}")
    endif()
    string(SUBSTRING "${commit}" 0 12 hash)
    ezo_git(changes status --porcelain --untracked-files=no)
    ezo_git(tagged tag --points-at HEAD --list "v${release}")
    ezo_git(released rev-parse -q --verify "refs/tags/v${release}^{commit}")
    ezo_git(last describe --tags --abbrev=0 --match "v[0-9]*" HEAD)
    if(tagged AND NOT changes)
      set(version "${release}")
    elseif(shallow STREQUAL "true" AND NOT given)
      message(FATAL_ERROR "${source} is a shallow clone, whose commits cannot be counted: "
                          "git fetch --unshallow --tags, or configure with -DEZO_VERSION=...")
    else()
      if(released)
        ezo_git(count rev-list --count "v${release}..HEAD")
        execute_process(COMMAND git -C "${source}" merge-base --is-ancestor ${released} HEAD
                        RESULT_VARIABLE after)
      else()
        set(after 1)
      endif()
      if(after EQUAL 0)
        set(version "${release}+git${count}.g${hash}")
      else()
        if(last MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$" AND CMAKE_MATCH_1 VERSION_GREATER release)
          message(FATAL_ERROR "packaging/changelog's newest entry (${release}) is older than the "
                              "tag ${last} before this commit: add an entry for the next release")
        endif()
        if(last)
          ezo_git(count rev-list --count "${last}..HEAD")
        else()
          ezo_git(count rev-list --count HEAD)
        endif()
        set(version "${release}~git${count}.g${hash}")
      endif()
      if(changes)
        string(APPEND version ".dirty")
      endif()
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
  set(EZO_GIT_FILES "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR [-DEZO_VERSION=V] -P version.cmake")
  endif()
  set(EZO_SOURCE_DIR "${SOURCE_DIR}")
  ezo_version()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${EZO_VERSION} ${EZO_COMMIT_TIME}")
else()
  set(EZO_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
  set(EZO_VERSION "" CACHE STRING
      "Version to label the packages with, instead of the one taken from git and the changelog")
  ezo_version()
  message(STATUS "Version: ${EZO_VERSION}")
  # Another commit, a tag made or a new entry configures again, so that the version follows.
  foreach(file ${EZO_GIT_FILES} "${EZO_SOURCE_DIR}/packaging/changelog")
    if(EXISTS "${file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
endif()
