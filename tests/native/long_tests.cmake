# The native tests that take longest (seconds on two busy cores), for ctest to
# start first. The start-up watchdog waits out its fixed 25 s.
set_tests_properties(
  "Exits/StartupSmokeFailure.EndsWithItsExitCodeAndReport/WatchdogWhenNoMatchingAck"
  PROPERTIES COST 26)
set_tests_properties(UpdateFlow.BadPackagesFailLeaveTheAppImageAndDeferTheNextStart PROPERTIES COST 15)
set_tests_properties(GatewayOverTls.RepliesAreBoundedInSizeWithoutCollectingMoreAndInNesting PROPERTIES COST 14)
