# dpf_public_symbols(HEADER C_COMPILER SCRATCH_DIR OUT_SYMBOLS OUT_UNMARKED):
# the names that HEADER declares with DPF_EXPORT (functions and variables),
# and the declarations it makes without the macro. The header is run through
# the C preprocessor alone, with DPF_EXPORT replaced by a marker and the
# standard headers it includes replaced by empty ones, so only its own
# declarations remain, free of comments.
function(dpf_public_symbols header c_compiler scratch out_symbols out_unmarked)
  file(MAKE_DIRECTORY ${scratch})
  file(WRITE ${scratch}/stddef.h "")
  file(WRITE ${scratch}/stdint.h "")
  execute_process(
    COMMAND ${c_compiler} -E -P -nostdinc -I${scratch} -DDPF_EXPORT=dpf_export_marker -x c ${header}
    OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot preprocess ${header}: ${errors}")
  endif()
  # One statement per line.
  string(REPLACE "\n" " " text "${text}")
  string(REPLACE ";" "\n" text "${text}")
  string(REGEX MATCHALL "[^\n]+" statements "${text}")
  set(symbols "")
  set(unmarked "")
  foreach(statement IN LISTS statements)
    string(STRIP "${statement}" statement)
    if(statement STREQUAL "" OR statement MATCHES "^(__extension__ +)?typedef ")
      continue()
    endif()
    if(NOT statement MATCHES "^dpf_export_marker ")
      list(APPEND unmarked "${statement}")
      continue()
    endif()
    # A function's name stands before its first parenthesis; a variable's
    # is the last name of its declaration.
    if(statement MATCHES "([A-Za-z_][A-Za-z0-9_]*) *\\(")
      list(APPEND symbols ${CMAKE_MATCH_1})
    elseif(statement MATCHES "([A-Za-z_][A-Za-z0-9_]*) *$")
      list(APPEND symbols ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT symbols)
  set(${out_symbols} "${symbols}" PARENT_SCOPE)
  set(${out_unmarked} "${unmarked}" PARENT_SCOPE)
endfunction()
