# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The msgs_iic authors
# The commit a build comes from, for msgs_iic_on --version: MSGS_IIC_COMMIT
# where the one who builds names it; else git's, where the sources are a
# git checkout or MSGS_IIC_CHECKOUT names the checkout they were copied
# from (Buildroot copies a local package without its .git), with
# ", modified" where tracked files differed from it when CMake ran; else
# the one git archive writes into a release tarball below. Sets
# msgs_iic_commit, empty where none is known.
set(msgs_iic_archived_commit "$Format:%H$")

set(MSGS_IIC_COMMIT "" CACHE STRING "The commit the sources come from (default: git's)")
set(MSGS_IIC_CHECKOUT "${PROJECT_SOURCE_DIR}" CACHE PATH
  "The git checkout the sources come from, for the commit")

set(msgs_iic_commit "${MSGS_IIC_COMMIT}")
find_package(Git QUIET)
if(NOT msgs_iic_commit AND GIT_FOUND)
  # Only the checkout's own git: sources copied into another project's
  # tree (an image build's output folder) must not take that project's.
  set(checkout "${MSGS_IIC_CHECKOUT}")
  if(NOT checkout)
    set(checkout "${PROJECT_SOURCE_DIR}")
  endif()
  get_filename_component(checkout "${checkout}" REALPATH)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${checkout}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    get_filename_component(top "${top}" REALPATH)
  endif()
  if(NOT failed AND top STREQUAL checkout)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${checkout}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE msgs_iic_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${checkout}" status --porcelain
      --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
    if(msgs_iic_commit AND changes)
      string(APPEND msgs_iic_commit ", modified")
    endif()
    # A new commit or another branch configures the build again.
    foreach(ref HEAD HEAD_REF packed-refs)
      if(ref STREQUAL HEAD_REF)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${checkout}" symbolic-ref -q HEAD
          OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      endif()
      if(ref)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${checkout}" rev-parse
          --path-format=absolute --git-path "${ref}"
          OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(file AND EXISTS "${file}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        endif()
      endif()
    endforeach()
  endif()
endif()
if(NOT msgs_iic_commit AND msgs_iic_archived_commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${msgs_iic_archived_commit}" 0 12 msgs_iic_commit)
endif()
