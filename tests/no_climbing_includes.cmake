# Fails when a source includes by a path with a ".." in it. The compiler
# looks beside the including file before any include folder, so such a path
# reaches another layer's headers whatever its target hands on; only
# "layer/name.h" goes through the folders that keep the layers.
#   cmake -DROOT=<folder> -DFOLDERS=<names, ;-separated> -P no_climbing_includes.cmake
set(found "")
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*\\.\\.")
    foreach(line ${lines})
      file(RELATIVE_PATH name ${ROOT} ${source})
      string(STRIP "${line}" line)
      string(APPEND found "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "an include climbs out of its folder:\n${found}")
endif()
