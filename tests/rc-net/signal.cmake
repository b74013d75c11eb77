# The signalling tests start the rendezvous test server as a child process.
if(TARGET rc_net_tests AND TARGET rendezvous_fixture)
  target_link_libraries(rc_net_tests PRIVATE rendezvous_fixture)
endif()
