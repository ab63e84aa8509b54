# vantrel_app_tables(NAME [LIST file]): the firmware library NAME with the generated tables of
# applications/app_list.json, or of the given list (VANTREL_SERVICES, VANTREL_SERVICES_COUNT, ...).
#
# A row enters the tables only when its "target" exists in the build: the check is made when the build
# is generated ($<TARGET_EXISTS>), so targets defined anywhere, before or after this call, count. The
# library links every existing row target, which brings in the rows' functions and the include paths
# of the headers the rows name. The generator prints each row it leaves out.

set(VANTREL_APP_TABLES_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/gen_app_tables.py)
cmake_path(NORMAL_PATH VANTREL_APP_TABLES_GENERATOR)

function(vantrel_app_tables name)
  cmake_parse_arguments(T "" "LIST" "" ${ARGN})
  set(_header_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../applications)
  cmake_path(NORMAL_PATH _header_dir)
  if(T_LIST)
    set(_list ${T_LIST})
  else()
    set(_list ${_header_dir}/app_list.json)
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})

  file(READ ${_list} _json)
  set(_targets)
  foreach(_table services on_system_start apps system_apps settings_apps debug_apps cli_commands)
    string(JSON _count LENGTH "${_json}" ${_table})
    if(_count GREATER 0)
      math(EXPR _last "${_count} - 1")
      foreach(_i RANGE ${_last})
        string(JSON _target GET "${_json}" ${_table} ${_i} target)
        list(APPEND _targets ${_target})
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _targets)

  set(_present_text "")
  set(_links)
  foreach(_target ${_targets})
    string(APPEND _present_text "${_target}=$<TARGET_EXISTS:${_target}>\n")
    list(APPEND _links "$<$<TARGET_EXISTS:${_target}>:${_target}>")
  endforeach()
  file(GENERATE OUTPUT ${_out}/targets_present.txt CONTENT "${_present_text}")

  add_custom_command(
    OUTPUT ${_out}/vantrel_app_tables.c
    COMMAND /usr/bin/python3 ${VANTREL_APP_TABLES_GENERATOR} --list ${_list} --present ${_out}/targets_present.txt
            --output ${_out}/vantrel_app_tables.c
    DEPENDS ${VANTREL_APP_TABLES_GENERATOR} ${_list} ${_out}/targets_present.txt
    COMMENT "Generating the service and application tables"
    VERBATIM)

  vantrel_firmware_library(${name} ${_out}/vantrel_app_tables.c)
  target_include_directories(${name} PUBLIC ${_header_dir})
  target_link_libraries(${name} PUBLIC kelo containers ${_links})
endfunction()
