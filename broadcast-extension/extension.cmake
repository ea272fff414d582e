# The extension's own logic (channel and sample handler), its executable KestrelBroadcast, and the
# bundle layout: <build>/Kestrel.app/PlugIns/KestrelBroadcast.appex/ with the executable, its
# Info.plist and Entitlements.plist, plus the app bundle's Info.plist and Entitlements.plist.
kestrel_library(kestrel_broadcast_extension
  SOURCES BroadcastChannel.cpp SampleHandler.cpp
  DEPS kestrel_broadcast_streaming kestrel_replaykit_handler kestrel_foundation_bundle
       kestrel_foundation_notify kestrel_dispatch_timer kestrel_dispatch kestrel_coremedia)

set(KESTREL_APP_BUNDLE ${PROJECT_BINARY_DIR}/Kestrel.app)
set(KESTREL_BROADCAST_APPEX ${KESTREL_APP_BUNDLE}/PlugIns/KestrelBroadcast.appex)

add_executable(KestrelBroadcast ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(KestrelBroadcast PRIVATE kestrel_broadcast_extension kestrel_warnings)
kestrel_bundle_executable(KestrelBroadcast DIRECTORY ${KESTREL_BROADCAST_APPEX})
kestrel_bundle_files(kestrel_broadcast_appex_plists
  DESTINATION ${KESTREL_BROADCAST_APPEX}
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/Info.plist ${CMAKE_CURRENT_SOURCE_DIR}/Entitlements.plist
  FOR KestrelBroadcast)
kestrel_bundle_files(kestrel_app_plists
  DESTINATION ${KESTREL_APP_BUNDLE}
  FILES ${PROJECT_SOURCE_DIR}/ios/Kestrel/Info.plist ${PROJECT_SOURCE_DIR}/ios/Kestrel/Entitlements.plist
  FOR KestrelBroadcast)
