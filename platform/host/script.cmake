# The JavaScript host: the script that stands in for the JavaScript side, its runner, the host that
# finds and runs the bundle, and the framework's scene delegate that starts it.
kestrel_library(kestrel_host_script
  SOURCES Script.cpp ScriptRunner.cpp JavaScriptHost.cpp LaunchArguments.cpp HostSceneDelegate.cpp
  DEPS kestrel_host_app kestrel_host_modules kestrel_foundation_bundle kestrel_dispatch
       kestrel_uikit kestrel_rtc_audio kestrel_rtc_capture kestrel_replaykit_picker kestrel_asio)
