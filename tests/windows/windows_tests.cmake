# The Windows suite (cross-built, run through Wine): which of the shared
# tests apply there, and the Windows-only tests and programs beside them.

# The *_peer_test files of tests/ start Linux servers (nginx, vsftpd, dante,
# ...) as their own children with POSIX process control and are left out;
# from Windows the real peers are met by the tests below instead, through a
# native fixture.
list(APPEND ORVO_PLATFORM_TESTS
  windows/schannel_peer_test.cpp)
list(APPEND ORVO_NET_TESTS
  windows/winsock_ipv6_peer_test.cpp)
list(APPEND ORVO_UPDATER_TESTS
  windows/in_use_peer_test.cpp
  windows/platform_win32_test.cpp
  windows/proxy_settings_peer_test.cpp
  windows/update_peer_test.cpp)
# Wine in a namespace whose hosts file names localhost 127.0.0.1, then ::1.
set(ORVO_TEST_WRAPPER_winsock_ipv6_peer_test
  bash ${CMAKE_CURRENT_LIST_DIR}/../support/with_dual_localhost.sh --optional ${ORVO_WINE})

# The player that the updater starts, played by a window-less Windows program.
add_executable(standin_player ${CMAKE_CURRENT_LIST_DIR}/standin_player.cpp)
target_link_options(standin_player PRIVATE -mwindows)
# A program that keeps its own file, and one it opens, in use until let go.
add_executable(holder ${CMAKE_CURRENT_LIST_DIR}/holder.cpp)
target_link_options(holder PRIVATE -mwindows -municode)
add_dependencies(orvo_test_support standin_player holder)
target_compile_definitions(orvo_test_support PUBLIC
  ORVO_STANDIN_PLAYER="$<TARGET_FILE:standin_player>"
  ORVO_HOLDER="$<TARGET_FILE:holder>")

# The real peers, Linux programs, run natively around the tests that meet
# them: a CTest fixture starts nginx (also over TLS), vsftpd, tinyproxy and a
# cutting TLS server and writes their ports into a state file that the
# Windows tests read (ORVO_WIN_PEERS).
set(ORVO_WINDOWS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(orvo_windows_test_extras)
  set(state ${CMAKE_BINARY_DIR}/win-peers.state)
  add_test(NAME win_peers_start COMMAND bash ${ORVO_WINDOWS_TEST_DIR}/peers.sh start ${state})
  add_test(NAME win_peers_stop COMMAND bash ${ORVO_WINDOWS_TEST_DIR}/peers.sh stop ${state})
  set_tests_properties(win_peers_start PROPERTIES FIXTURES_SETUP win_peers LABELS peers)
  set_tests_properties(win_peers_stop PROPERTIES FIXTURES_CLEANUP win_peers LABELS peers)
  set_tests_properties(update_peer_test in_use_peer_test proxy_settings_peer_test
    schannel_peer_test winsock_ipv6_peer_test PROPERTIES
    FIXTURES_REQUIRED win_peers ENVIRONMENT "ORVO_WIN_PEERS=${state}")
  # The crash tests replay a run at every step, and Wine's file calls are slow.
  set_tests_properties(install_test PROPERTIES TIMEOUT 180)
  # The user's proxy settings are the Wine prefix's, which every test shares.
  set_tests_properties(proxy_settings_peer_test PROPERTIES RUN_SERIAL TRUE)
endfunction()
