# Builds the web front end into OUT with Vite; fails with a clear message when it cannot.
#   cmake -DAPP=<app folder> -DOUT=<dist folder> -P build_app.cmake
if(NOT EXISTS "${APP}/node_modules/.bin/vite")
  message(FATAL_ERROR "the front end's packages are not installed (${APP}/node_modules is missing): "
                      "run scripts/setup, or `npm ci` in app/")
endif()
find_program(NODE node)
if(NOT NODE)
  message(FATAL_ERROR "node is not installed: run scripts/setup")
endif()
execute_process(COMMAND "${NODE}" "${APP}/node_modules/vite/bin/vite.js" build --logLevel warn
                        --outDir "${OUT}" --emptyOutDir
                WORKING_DIRECTORY "${APP}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front end's build (vite build in ${APP}) failed")
endif()
foreach(page index.html widget.html)
  if(NOT EXISTS "${OUT}/${page}")
    message(FATAL_ERROR "the front end's build wrote no ${page} into ${OUT}")
  endif()
endforeach()
