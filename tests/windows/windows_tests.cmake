# The Windows suite (cross-built, run through Wine): which of the shared
# tests apply there, and the Windows-only tests and programs beside them.

# The *_peer_test files of tests/ start Linux servers (nginx, vsftpd, dante,
# ...) as their own children with POSIX process control and are left out;
# from Windows the real peers are met by the tests below instead, through a
# native fixture.
list(APPEND ORVO_TEST_SOURCES
  windows/platform_win32_test.cpp
  windows/schannel_peer_test.cpp
  windows/update_peer_test.cpp
  windows/winsock_ipv6_peer_test.cpp)

# The player that the updater starts, played by a window-less Windows program.
add_executable(standin_player ${CMAKE_CURRENT_LIST_DIR}/standin_player.cpp)
target_link_options(standin_player PRIVATE -mwindows)
add_dependencies(orvo_test_support standin_player)
target_compile_definitions(orvo_test_support PUBLIC
  ORVO_STANDIN_PLAYER="$<TARGET_FILE:standin_player>")

# The real peers, Linux programs, run natively around the tests that meet
# them: a CTest fixture starts nginx (also over TLS), vsftpd and a cutting TLS
# server and writes their ports into a state file that the Windows tests
# read (ORVO_WIN_PEERS).
set(ORVO_WINDOWS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(orvo_windows_test_extras)
  set(state ${CMAKE_BINARY_DIR}/win-peers.state)
  add_test(NAME win_peers_start COMMAND bash ${ORVO_WINDOWS_TEST_DIR}/peers.sh start ${state})
  add_test(NAME win_peers_stop COMMAND bash ${ORVO_WINDOWS_TEST_DIR}/peers.sh stop ${state})
  set_tests_properties(win_peers_start PROPERTIES FIXTURES_SETUP win_peers LABELS peers)
  set_tests_properties(win_peers_stop PROPERTIES FIXTURES_CLEANUP win_peers LABELS peers)
  set_tests_properties(update_peer_test schannel_peer_test winsock_ipv6_peer_test PROPERTIES
    FIXTURES_REQUIRED win_peers ENVIRONMENT "ORVO_WIN_PEERS=${state}")
  # Wine in a namespace whose hosts file names localhost 127.0.0.1, then ::1.
  set_target_properties(winsock_ipv6_peer_test PROPERTIES CROSSCOMPILING_EMULATOR
    "bash;${ORVO_WINDOWS_TEST_DIR}/../support/with_dual_localhost.sh;--optional;${ORVO_WINE}")
endfunction()
