# The program on a real terminal (ncursesw).
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)

# Key translation needs only ncurses' key code constants, so it sits with
# the host pieces every test links and is tested without a terminal.
target_sources(quendle_hostcommon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../host/keymap.cpp)
target_include_directories(quendle_hostcommon PUBLIC ${CURSES_INCLUDE_DIRS})

add_executable(quendle host/main.cpp host/terminal.cpp)
target_include_directories(quendle PRIVATE ${CURSES_INCLUDE_DIRS})
target_link_libraries(quendle PRIVATE quendle_hostcommon quendle_app ${CURSES_LIBRARIES})
install(TARGETS quendle RUNTIME DESTINATION bin)

# The terminal host's own pieces that need no terminal: the answers to
# --help and --version, and the look without colour.
target_sources(quendle_hostcommon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../host/cli.cpp ${CMAKE_CURRENT_LIST_DIR}/../host/no_color.cpp)
