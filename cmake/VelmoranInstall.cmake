# `cmake --install <build> [--prefix <folder>]` (scripts/install wraps it). Everything lands where
# the programs look for it:
#   <prefix>/lib/velmoran/velmoran                the desktop shell; its folder is its resource folder
#   <prefix>/lib/velmoran/runner/velmoran-node    where the shell starts the runner from, with the
#                                                 bot child program and its helper beside it
#   <prefix>/lib/velmoran/node_modules            playwright-core and Node.js for bot runs (found
#                                                 above the runner), when tools/bot-runtime has them
#   <prefix>/bin/velmoran, velmoran-node          links for the command line
#   <prefix>/share/applications/velmoran.desktop  and its icon under <prefix>/share/velmoran
# The pages are built into the shell. The default prefix is ~/.local, so no root is needed.
include(GNUInstallDirs)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix" FORCE)
endif()

set(VM_INSTALL_HOME lib/velmoran)

install(TARGETS velmoran-node RUNTIME DESTINATION ${VM_INSTALL_HOME}/runner)
install(FILES ${PROJECT_SOURCE_DIR}/dist/bot/bot-runner.ts ${PROJECT_SOURCE_DIR}/dist/bot/bot-sites.ts
              ${PROJECT_SOURCE_DIR}/dist/bot/bot-browser-server.mjs
        DESTINATION ${VM_INSTALL_HOME}/runner)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/bot-runtime/node_modules)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/bot-runtime/node_modules/
          DESTINATION ${VM_INSTALL_HOME}/node_modules USE_SOURCE_PERMISSIONS COMPONENT bot_runtime)
endif()

# Relative links, so a DESTDIR or a moved prefix keeps them right.
install(CODE [[
  set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
  file(MAKE_DIRECTORY "${bin}")
  file(CREATE_LINK ../lib/velmoran/runner/velmoran-node "${bin}/velmoran-node" SYMBOLIC)
  message(STATUS "Installing: ${bin}/velmoran-node -> ../lib/velmoran/runner/velmoran-node")
]])

# The shell's executable is made once the whole tree has been read (src/shell/app): its rules
# wait for it too.
function(vm_install_shell)
  if(NOT TARGET velmoran)
    return()
  endif()
  install(TARGETS velmoran RUNTIME DESTINATION ${VM_INSTALL_HOME})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/logo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/velmoran
          RENAME velmoran.png)
  install(CODE [[
    set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    file(CREATE_LINK ../lib/velmoran/velmoran "${bin}/velmoran" SYMBOLIC)
    message(STATUS "Installing: ${bin}/velmoran -> ../lib/velmoran/velmoran")
    set(apps "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
    file(MAKE_DIRECTORY "${apps}")
    file(WRITE "${apps}/velmoran.desktop" "[Desktop Entry]
Type=Application
Name=Velmoran
Comment=Bu bilgisayarı bulut ofisinin bir cihazı yapar
Exec=${CMAKE_INSTALL_PREFIX}/bin/velmoran
Icon=${CMAKE_INSTALL_PREFIX}/share/velmoran/velmoran.png
Terminal=false
Categories=Utility;
StartupNotify=false
")
    message(STATUS "Installing: ${apps}/velmoran.desktop")
  ]])
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vm_install_shell)
