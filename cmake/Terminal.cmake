# The program on a real terminal (ncursesw).
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)

set(quendle_terminal_sources host/main.cpp host/terminal.cpp host/curses_writer.cpp host/key_input.cpp
  host/curses_keys.cpp)
add_executable(quendle ${quendle_terminal_sources})
target_include_directories(quendle PRIVATE ${CURSES_INCLUDE_DIRS})
target_link_libraries(quendle PRIVATE quendle_hostcommon quendle_app ${CURSES_LIBRARIES})
install(TARGETS quendle RUNTIME DESTINATION bin)

# For the tests only, never installed: the same program with two keys that
# make it fault (QUENDLE_FAULT_KEYS in host/main.cpp), to see the terminal
# given back after a crash.
if(QUENDLE_TESTS)
  add_executable(quendle-faulting ${quendle_terminal_sources})
  target_compile_definitions(quendle-faulting PRIVATE QUENDLE_FAULT_KEYS)
  target_include_directories(quendle-faulting PRIVATE ${CURSES_INCLUDE_DIRS})
  target_link_libraries(quendle-faulting PRIVATE quendle_hostcommon quendle_app ${CURSES_LIBRARIES})
endif()
