# include_as(TARGET PATH [FOLDER]): TARGET and its users include the headers
# of FOLDER (default: beside the calling CMakeLists.txt) as "PATH/name.h":
# in the build tree through a link made here (so that the target's include
# path holds its own headers and no others), once installed from include/
# (where PATH is their folder). Headers of one folder include each other by
# bare name. A target that compiles a source of another folder itself names
# that folder.
function(include_as target path)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 2)
    set(folder ${ARGV2})
  endif()
  string(REPLACE "/" "_" root ${path})
  set(root ${PROJECT_BINARY_DIR}/include/${root})
  get_filename_component(parent ${root}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${path} SYMBOLIC)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${root}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
