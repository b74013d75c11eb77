# Stages the page's script for embedding with the build's built-in signalling address, so that
# the page starts out with the back end's default address (rc-net's KELVORA_SIGNAL_HOST):
#   cmake -DSOURCE=<dist/app.js> -DOUTPUT=<staged app.js> -DSIGNAL_URL=<address> -P stage_app_js.cmake
# The script must hold exactly one `let signalUrl = '...'` line; only its text between the
# quotes changes, every other byte is copied as it is.
file(READ "${SOURCE}" script)
set(assignment "let signalUrl = '[^'\n]*'")
string(REGEX MATCHALL "${assignment}" found "${script}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${SOURCE} must assign the built-in signalUrl exactly once (found ${count})")
endif()
string(REGEX REPLACE "${assignment}" "let signalUrl = '${SIGNAL_URL}'" staged "${script}")
file(WRITE "${OUTPUT}" "${staged}")
