# The program on a real terminal (ncursesw).
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)
add_executable(quendle host/main.cpp)
target_link_libraries(quendle PRIVATE quendle_hostcommon)
target_include_directories(quendle PRIVATE ${CURSES_INCLUDE_DIRS})
target_link_libraries(quendle PRIVATE ${CURSES_LIBRARIES})
install(TARGETS quendle RUNTIME DESTINATION bin)
