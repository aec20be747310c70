# Unity batches: the sources of a target compile a few at a time, each batch one translation unit,
# so the JSON type and the standard headers every source includes are parsed and instantiated once
# per batch instead of once per source. That is most of a build's work: a batch of eight sources
# costs little more than one of them alone.
#
# A batch never crosses a folder, so the file-local names that must not meet (helpers in anonymous
# namespaces, static functions, using-declarations) are those of one area, and holds at most BATCH
# sources, fewer for the folders given as HEAVY <folder> <n>: an edit recompiles its
# whole batch, and a batch of heavy sources must stay quick to rebuild. The sources of a folder are
# spread evenly over its batches in sorted order, so a batch's contents follow from the file names
# alone and every checkout compiles the same units.
#
# QUILLET_UNITY=OFF compiles every source alone, the way to check that each includes what it uses.
#
# DEPTH <d> counts only the first d levels of folders below the root: the folders deeper down join
# the batches of the folder they lie in.
#
#   quillet_unity_batches(<target> <source root> BATCH <n> [DEPTH <d>] [HEAVY <folder> <n> ...])
option(QUILLET_UNITY "Compile sources in unity batches (OFF: each source alone)" ON)

function(quillet_unity_batches target root)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BATCH;DEPTH" "HEAVY")
  if(NOT QUILLET_UNITY)
    return()
  endif()
  if(NOT arg_BATCH)
    message(FATAL_ERROR "quillet_unity_batches(${target}): BATCH <n> is required")
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${root} OUTPUT_VARIABLE rel)
    cmake_path(GET rel PARENT_PATH folder)
    if(folder STREQUAL "")
      set(folder ".")
    elseif(arg_DEPTH)
      string(REPLACE "/" ";" levels "${folder}")
      list(SUBLIST levels 0 ${arg_DEPTH} levels)
      list(JOIN levels "/" folder)
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders "${folder}")
    list(APPEND "files_${key}" "${src}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)

  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    set(files ${files_${key}})
    list(SORT files)
    list(LENGTH files count)
    set(limit ${arg_BATCH})
    list(FIND arg_HEAVY "${folder}" at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET arg_HEAVY ${at} limit)
    endif()
    # ceil(count / limit) batches, their sizes differing by one at most.
    math(EXPR batches "(${count} + ${limit} - 1) / ${limit}")
    if(folder STREQUAL ".")
      set(group "${target}")
    else()
      set(group "${target}_${key}")
    endif()
    set(index 0)
    foreach(src IN LISTS files)
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_property(SOURCE "${src}" PROPERTY UNITY_GROUP "${group}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ warns of a type in an anonymous namespace used by one outside it (a test fixture and the
  # test class GoogleTest derives from it) when the code is in an included file, as every source
  # of a batch is; in the source itself it is the ordinary file-local use.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
