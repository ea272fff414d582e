# The in-process user-interface tree and the application main loop.
kestrel_library(kestrel_uikit
  SOURCES View.cpp Button.cpp Window.cpp Application.cpp ApplicationMain.cpp
  DEPS kestrel_foundation kestrel_foundation_bundle kestrel_dispatch)
