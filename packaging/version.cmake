# The packages' version, from the tree and its history alone: tags are never consulted, so a
# commit has the same version in every full clone, tagged or not.
#
# The newest entry of packaging/changelog names the version, and its distribution says whether it
# is released: UNRELEASED while it is being made, anything else (stable) once it is. A version's
# release commit is the one commit that brings "V released" into the history: its changelog has V
# released and none of its parents' has, whatever the merges' parent order and whichever entry
# (an entry released in the commit that opens the next one is released there). A version is
# released once: a newest entry released in an ancestor and UNRELEASED again, or released in two
# commits (reopened and released again, or on two lines merged), stops the configure step, as
# does a newest entry older than one opened anywhere in the history (a reverted entry): each
# would label another tree with a version already used, or go back. The fix is a new entry.
# 0.1.0 came before the changelog: its release commit is EZO_FIRST_RELEASE's. EZO_WITHDRAWN
# names the commits whose "V released" was no release (0.2.0 said stable for a while before it
# was released).
#
#   newest entry 0.3.0 UNRELEASED       0.3.0~git212.g0123456789ab  (212: every commit there is)
#   at 0.3.0's release commit           0.3.0
#   5 commits after it, still 0.3.0     0.3.0+git5.g0123456789ab  (5: the commits not in 0.3.0's)
#   next entry 0.4.0 UNRELEASED         0.4.0~git219.g0123456789ab
#   a shallow clone, entry 0.4.0        0.4.0~~shallow.g0123456789ab (below every ~git build)
#   uncommitted changes to tracked      the above, then ~dirty, below the commit's own build; at a
#   files                               release commit 0.4.0~git220.g0123456789ab~dirty
#   no git checkout (a tarball)         0.4.0~~tarball; at or after a release, the entry as it is
#
# It depends on the commit alone: no clock, no tag, a fixed length of hash. A shallow clone
# cannot count: its builds sort before any full clone's of the same entry, but not among
# themselves. EZO_VERSION, where given (-DEZO_VERSION=V), labels that one configure's build
# instead (an older version to upgrade from, say, or a commit the history's checks refuse): it
# is not kept for the next configure.
#
# Included from the top CMakeLists.txt before project(); configure runs again when the commit
# changes (HEAD and the branch's ref are watched, whether loose, packed or in a reftable), and
# ezo_version_checks() makes the build and cpack compare the tree with the configured one: the
# build marks a changed tree for the next configure, cpack refuses to package it. Run as a
# script, it prints a line:
#   cmake -DSOURCE_DIR=DIR -P packaging/version.cmake                 VERSION COMMIT_TIME
#   cmake -DSOURCE_DIR=DIR -DEZO_PREVIOUS=ON -P packaging/version.cmake  VERSION COMMIT
# the latter the release before this build (the newest release of a version older than the
# newest entry) and its full commit; where there is none, or a shallow clone or tarball cannot
# tell, it fails. -DEZO_PREVIOUS=ALSO prints both on one line, "none" for no release before.

# The release that came before packaging/changelog: version and commit. Only a test moves it.
if(NOT DEFINED EZO_FIRST_RELEASE)
  set(EZO_FIRST_RELEASE "0.1.0 00fd471f718ddba3ecaabd25a906cd23128f1ffe")
endif()
# VERSION COMMIT pairs: the commit said VERSION released, which was no release.
if(NOT DEFINED EZO_WITHDRAWN)
  set(EZO_WITHDRAWN "0.2.0 f97548c04b42a0da24d93b921e33dd752ee70c32")
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

# No optional locks: reading the tree never rewrites the index of a build's source.
function(ezo_git out)
  execute_process(COMMAND git --no-optional-locks -C "${EZO_SOURCE_DIR}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The tree's state, COMMIT:DIRTY (DIRTY 1 where tracked files have uncommitted changes): what the
# version depends on besides the changelog. Empty without a commit.
function(ezo_tree_state out)
  ezo_git(status status --porcelain=v2 --branch --untracked-files=no)
  set(state "")
  if(status MATCHES "(^|\n)# branch\\.oid ([0-9a-f]+)(\n|$)")
    set(state "${CMAKE_MATCH_2}:0")
    if(status MATCHES "(^|\n)[^#]")
      string(REPLACE ":0" ":1" state "${state}")
    endif()
  endif()
  set(${out} "${state}" PARENT_SCOPE)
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

# The changelog's history: every commit that changes it and every merge that takes it from more
# than one line, each with its parents rewritten to the nearest such commits (their changelog is
# the parents' own). Sets, in the caller's scope: ezo_nodes, the commits newest first;
# ezo_parents_C, ezo_newest_C (C's newest entry) and ezo_released_C (the versions C has released,
# withdrawn ones left out) for each; and ezo_versions, every version released in one of them.
macro(ezo_changelog_history)
  ezo_git(graph rev-list --full-history --simplify-merges --parents HEAD -- packaging/changelog)
  string(REPLACE "\n" ";" graph "${graph}")
  set(ezo_nodes "")
  set(ezo_versions "")
  foreach(ezo_line ${graph})
    string(REPLACE " " ";" ezo_line "${ezo_line}")
    list(POP_FRONT ezo_line ezo_node)
    list(APPEND ezo_nodes ${ezo_node})
    set(ezo_parents_${ezo_node} ${ezo_line})
    set(ezo_newest_${ezo_node} "")
    set(ezo_released_${ezo_node} "")
  endforeach()
  if(ezo_nodes)
    # Every header of every one in one call, each tree's in the file's order.
    ezo_git(headers grep --no-color -e "^[^ ]" ${ezo_nodes} -- packaging/changelog)
    if(NOT headers)
      message(FATAL_ERROR "git grep found no changelog in the history")
    endif()
    string(REPLACE "\n" ";" headers "${headers}")
    foreach(ezo_line ${headers})
      if(NOT ezo_line MATCHES "^([0-9a-f]+):packaging/changelog:(.*)$")
        continue()
      endif()
      set(ezo_node "${CMAKE_MATCH_1}")
      ezo_parse_entry("${CMAKE_MATCH_2}" ezo_entry ezo_entry_released)
      if(NOT ezo_entry)
        continue()
      endif()
      if(NOT ezo_newest_${ezo_node})
        set(ezo_newest_${ezo_node} "${ezo_entry}")
      endif()
      if(ezo_entry_released AND NOT "${ezo_entry} ${ezo_node}" IN_LIST EZO_WITHDRAWN)
        list(APPEND ezo_released_${ezo_node} ${ezo_entry})
        if(NOT ezo_entry IN_LIST ezo_versions)
          list(APPEND ezo_versions ${ezo_entry})
        endif()
      endif()
    endforeach()
  endif()
endmacro()

# For a version: the commits that bring it released into the history (none of their parents has
# it released), and those that take it back (one of their parents has it released, they do not).
function(ezo_release_commits version releases_out reopens_out)
  set(releases "")
  set(reopens "")
  foreach(node ${ezo_nodes})
    set(in_parent 0)
    set(out_parent 0)
    foreach(parent ${ezo_parents_${node}})
      if(version IN_LIST ezo_released_${parent})
        set(in_parent 1)
      endif()
    endforeach()
    if(version IN_LIST ezo_released_${node})
      if(NOT in_parent)
        list(APPEND releases ${node})
      endif()
    elseif(in_parent)
      list(APPEND reopens ${node})
    endif()
  endforeach()
  set(${releases_out} "${releases}" PARENT_SCOPE)
  set(${reopens_out} "${reopens}" PARENT_SCOPE)
endfunction()

# Whether the first release's commit is in this history (it is where its version is released).
function(ezo_first_release_here out)
  string(REPLACE " " ";" first "${EZO_FIRST_RELEASE}")
  list(GET first 1 first_commit)
  execute_process(COMMAND git -C "${EZO_SOURCE_DIR}" merge-base --is-ancestor "${first_commit}"
                          HEAD RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${out} "${first_commit}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# From the history, for the newest entry RELEASE (RELEASED where the tree says so):
# EZO_RELEASE_COMMIT, its release commit (empty unless released in a commit), and
# EZO_PREVIOUS_VERSION and EZO_PREVIOUS_COMMIT, the newest release of an older version (empty
# where there is none). Stops where the history has used or passed the newest entry's version.
function(ezo_releases release released)
  ezo_changelog_history()
  string(REPLACE " " ";" first "${EZO_FIRST_RELEASE}")
  list(GET first 0 first_version)
  set(fix "add an entry for the next release, newer than")
  # The newest version opened anywhere: a newest entry below it would go back.
  set(opened "")
  set(opened_at "")
  foreach(node ${ezo_nodes})
    if(ezo_newest_${node} AND (NOT opened OR ezo_newest_${node} VERSION_GREATER opened OR
                               ezo_newest_${node} VERSION_EQUAL opened))
      set(opened "${ezo_newest_${node}}")
      set(opened_at "${node}")
    endif()
  endforeach()
  if(opened AND release VERSION_LESS opened)
    message(FATAL_ERROR "packaging/changelog's newest entry (${release}) is older than ${opened}, "
                        "opened at commit ${opened_at} in this history (a reverted entry still "
                        "used its version): ${fix} ${opened}, as UNRELEASED")
  endif()
  set(release_commit "")
  if(release STREQUAL first_version)
    if(released)
      ezo_first_release_here(release_commit)
    endif()
  else()
    ezo_release_commits("${release}" commits reopens)
    list(LENGTH commits count)
    list(JOIN commits ", " at)
    if(commits AND NOT released)
      message(FATAL_ERROR "packaging/changelog's newest entry ${release} is UNRELEASED but was "
                          "released at commit ${at}: a version is released once, on one "
                          "tree; ${fix} ${release}, as UNRELEASED")
    endif()
    if(reopens OR count GREATER 1)
      set(again "")
      if(reopens)
        list(JOIN reopens ", " reopens)
        set(again ", UNRELEASED again at ${reopens}")
      endif()
      message(FATAL_ERROR "packaging/changelog's newest entry ${release} was released at commits "
                          "${at}${again}: a version is released once, on one tree; ${fix} "
                          "${release}, as UNRELEASED")
    endif()
    set(release_commit "${commits}")
  endif()
  # The release before: the newest older version released here.
  set(previous "")
  foreach(version ${ezo_versions})
    if(version VERSION_LESS release AND (NOT previous OR version VERSION_GREATER previous))
      set(previous "${version}")
    endif()
  endforeach()
  set(previous_commit "")
  if(previous STREQUAL first_version OR (NOT previous AND first_version VERSION_LESS release))
    ezo_first_release_here(previous_commit)
    if(previous_commit)
      set(previous "${first_version}")
    endif()
  elseif(previous)
    # The newest where there were more (a mistake an entry since has stepped past).
    ezo_release_commits("${previous}" commits reopens)
    list(GET commits 0 previous_commit)
  endif()
  if(NOT previous_commit)
    set(previous "")
  endif()
  set(EZO_RELEASE_COMMIT "${release_commit}" PARENT_SCOPE)
  set(EZO_PREVIOUS_VERSION "${previous}" PARENT_SCOPE)
  set(EZO_PREVIOUS_COMMIT "${previous_commit}" PARENT_SCOPE)
endfunction()

# Sets EZO_RELEASE (the newest entry's version), EZO_VERSION, EZO_COMMIT (empty without git),
# EZO_DIRTY (1 with uncommitted changes), EZO_STATE (ezo_tree_state's), EZO_COMMIT_TIME (seconds
# since 1970) and EZO_COMMIT_DATE (RFC 2822), EZO_PREVIOUS_VERSION and EZO_PREVIOUS_COMMIT (the
# release before; empty where there is none), EZO_PREVIOUS_UNKNOWN (why that cannot be told, if
# so) and EZO_GIT_FILES: the files (and the folder a packed branch's loose ref would be made
# in) whose change means another commit. GIVEN, where not empty,
# is the version to label the build with instead.
function(ezo_version given)
  ezo_newest_entry("${EZO_SOURCE_DIR}/packaging/changelog")
  set(release "${EZO_RELEASE}")
  # One call: the checkout's top, whether it is shallow, and the files that tell of a new commit.
  ezo_git(where rev-parse --show-toplevel --is-shallow-repository --path-format=absolute
          --git-path HEAD --git-path packed-refs --git-path shallow --git-path reftable/tables.list)
  string(REPLACE "\n" ";" where "${where}")
  set(top "")
  get_filename_component(source "${EZO_SOURCE_DIR}" REALPATH)
  if(where)
    list(POP_FRONT where top shallow)
    get_filename_component(top "${top}" REALPATH)
  endif()
  set(commit "")
  set(dirty 0)
  set(state "")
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
    ezo_tree_state(state)
    if(NOT state)
      message(FATAL_ERROR "${source}: a git checkout without a commit")
    endif()
    string(REPLACE ":" ";" parts "${state}")
    list(GET parts 0 commit)
    list(GET parts 1 dirty)
    ezo_git(head log -1 --format=%ct%n%cD ${commit})
    string(REPLACE "\n" ";" head "${head}")
    list(GET head 0 commit_time)
    list(GET head 1 commit_date)
    set(files "${where}")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      ezo_git(branch symbolic-ref -q HEAD)
      if(branch)
        ezo_git(file rev-parse --path-format=absolute --git-path ${branch})
        # Not there as a file (packed, or in a reftable): the folder a new one is made in.
        while(NOT EXISTS "${file}")
          get_filename_component(file "${file}" DIRECTORY)
        endwhile()
        list(APPEND files "${file}")
      endif()
    endif()
    string(SUBSTRING "${commit}" 0 12 hash)
    if(shallow STREQUAL "true")
      # No history to count or to find the releases in.
      set(version "${release}~~shallow.g${hash}")
      set(unknown "a shallow clone cannot tell (git fetch --unshallow)")
    else()
      if(given)
        # Labelled otherwise: the history need not hold a version of its own.
        set(EZO_RELEASE_COMMIT "")
      else()
        ezo_releases("${release}" "${EZO_RELEASED}")
      endif()
      if(EZO_RELEASE_COMMIT STREQUAL commit AND dirty)
        # Changes on a release: before the release, after the commits before it.
        ezo_git(count rev-list --count HEAD)
        set(version "${release}~git${count}.g${hash}")
      elseif(EZO_RELEASE_COMMIT STREQUAL commit)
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
    if(dirty)
      string(APPEND version "~dirty")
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
  set(EZO_DIRTY "${dirty}" PARENT_SCOPE)
  set(EZO_STATE "${state}" PARENT_SCOPE)
  set(EZO_COMMIT_TIME "${commit_time}" PARENT_SCOPE)
  set(EZO_COMMIT_DATE "${commit_date}" PARENT_SCOPE)
  set(EZO_PREVIOUS_VERSION "${EZO_PREVIOUS_VERSION}" PARENT_SCOPE)
  set(EZO_PREVIOUS_COMMIT "${EZO_PREVIOUS_COMMIT}" PARENT_SCOPE)
  set(EZO_PREVIOUS_UNKNOWN "${unknown}" PARENT_SCOPE)
  set(EZO_GIT_FILES "${files}" PARENT_SCOPE)
endfunction()

# Called after project(): the tree as configured, kept in the build tree, and a check of it on
# every build (a changed tree is marked for the next configure) and by cpack (which refuses a
# tree other than the configured one, whose version it would carry).
function(ezo_version_checks)
  if(NOT EZO_STATE)
    return()
  endif()
  set(state_file "${PROJECT_BINARY_DIR}/packaging/version-state")
  file(WRITE "${state_file}" "${EZO_STATE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${state_file}")
  set(check "${CMAKE_COMMAND}" "-DSOURCE_DIR=${EZO_SOURCE_DIR}" "-DEZO_CHECK=${state_file}"
            "-DEZO_CONFIGURED_VERSION=${EZO_VERSION}")
  add_custom_target(version_check ALL COMMAND ${check} -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
                    COMMENT "Checking the tree against the configured version" VERBATIM)
  list(JOIN check "\" \"" check)
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/version-check.cmake"
       "execute_process(COMMAND \"${check}\" -DEZO_CHECK_REFUSE=ON\n"
       "                        -P \"${CMAKE_CURRENT_FUNCTION_LIST_FILE}\" RESULT_VARIABLE status)\n"
       "if(NOT status EQUAL 0)\n"
       "  message(FATAL_ERROR \"the package would carry the version of another tree\")\n"
       "endif()\n")
endfunction()

# The tree against the state file's: where it changed, the file is touched, so that the next
# build configures again, and a warning given, or with EZO_CHECK_REFUSE an error.
function(ezo_check state_file)
  file(READ "${state_file}" configured)
  ezo_tree_state(state)
  if(state STREQUAL configured)
    return()
  endif()
  file(TOUCH "${state_file}")
  set(text "the tree is not the configured one (${configured}, now ${state}: COMMIT:DIRTY), so "
           "the configured version ${EZO_CONFIGURED_VERSION} is not its own")
  if(EZO_CHECK_REFUSE)
    message(FATAL_ERROR ${text} ": build again (it configures again), then package")
  endif()
  message(WARNING ${text} ": the next build configures again")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR [-DEZO_VERSION=V | -DEZO_PREVIOUS=ON] "
                        "-P version.cmake")
  endif()
  set(EZO_SOURCE_DIR "${SOURCE_DIR}")
  if(EZO_CHECK)
    ezo_check("${EZO_CHECK}")
    return()
  endif()
  ezo_version("${EZO_VERSION}")
  if(EZO_PREVIOUS STREQUAL "ALSO")
    # Both lines in one, the release before "none" where there is none: for the tests.
    set(previous "none")
    if(EZO_PREVIOUS_VERSION)
      set(previous "${EZO_PREVIOUS_VERSION} ${EZO_PREVIOUS_COMMIT}")
    endif()
    execute_process(COMMAND echo "${EZO_VERSION} ${EZO_COMMIT_TIME} ${previous}")
  elseif(EZO_PREVIOUS)
    if(NOT EZO_PREVIOUS_VERSION)
      message(FATAL_ERROR "no previous release: ${EZO_PREVIOUS_UNKNOWN}")
    endif()
    execute_process(COMMAND echo "${EZO_PREVIOUS_VERSION} ${EZO_PREVIOUS_COMMIT}")
  else()
    execute_process(COMMAND echo "${EZO_VERSION} ${EZO_COMMIT_TIME}")
  endif()
else()
  set(EZO_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/..")
  # A version given (-DEZO_VERSION=V) labels this configure's build alone.
  set(given "")
  if(DEFINED CACHE{EZO_VERSION})
    set(given "$CACHE{EZO_VERSION}")
    unset(EZO_VERSION CACHE)
  endif()
  ezo_version("${given}")
  message(STATUS "Version: ${EZO_VERSION}")
  # Another commit or a new entry configures again, so that the version follows.
  foreach(file ${EZO_GIT_FILES} "${EZO_SOURCE_DIR}/packaging/changelog")
    if(EXISTS "${file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
endif()
