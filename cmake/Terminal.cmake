# The program on a real terminal (ncursesw).
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)

add_executable(quendle host/main.cpp host/terminal.cpp host/terminal_owner.cpp host/curses_writer.cpp
  host/key_input.cpp host/curses_keys.cpp)
target_include_directories(quendle PRIVATE ${CURSES_INCLUDE_DIRS})
target_link_libraries(quendle PRIVATE quendle_hostcommon quendle_app ${CURSES_LIBRARIES})
install(TARGETS quendle RUNTIME DESTINATION bin)
