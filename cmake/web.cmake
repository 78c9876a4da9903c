# vesk_web_tree(<out folder>)
#
# Stages the served web tree at configure time: every file of web/ except its
# npm files, tools, notes and tests (the unit tests sit beside their modules as
# *.test.mjs, their shared support in web/testing/), plus the libraries of
# web/package.json copied into vendor/ by web/tools/vendor.mjs.
# The libraries are installed with `npm ci` into VESK_WEB_LIBS (outside the
# repository, again only when the lockfile changed). Editing a web file
# re-runs the configure step, which copies only what differs.
set(VESK_WEB_LIBS "$ENV{HOME}/.cache/vesk/web-libs" CACHE PATH "Where npm installs the page's libraries")

function(vesk_web_tree out)
  set(src ${CMAKE_SOURCE_DIR}/web)
  file(GLOB_RECURSE abs LIST_DIRECTORIES false RELATIVE ${src} CONFIGURE_DEPENDS ${src}/*)
  set(keep "")
  foreach(rel IN LISTS abs)
    if(rel MATCHES "^(node_modules|tools|testing)/" OR rel MATCHES "^package(-lock)?\\.json$" OR rel MATCHES "^vendor/"
       OR rel MATCHES "\\.test\\.mjs$" OR rel STREQUAL "README.md")
      continue()
    endif()
    list(APPEND keep ${rel})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src}/${rel})
    get_filename_component(dir ${out}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${src}/${rel} ${out}/${rel} ONLY_IF_DIFFERENT)
  endforeach()
  # Files removed from web/ leave the staged tree too.
  file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${out} ${out}/*)
  foreach(rel IN LISTS staged)
    if(NOT rel MATCHES "^vendor/" AND NOT rel IN_LIST keep)
      file(REMOVE ${out}/${rel})
    endif()
  endforeach()

  find_program(VESK_NPM npm)
  find_program(VESK_NODE node)
  if(NOT VESK_NPM OR NOT VESK_NODE)
    message(WARNING "web: node and npm are missing, the page is built without its libraries (run scripts/setup.sh)")
    return()
  endif()
  set(libs ${VESK_WEB_LIBS})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src}/package-lock.json ${src}/tools/vendor.mjs
               ${src}/tools/icon_map.json)
  file(SHA256 ${src}/package-lock.json lockSum)
  set(stamp "")
  if(EXISTS ${libs}/.lock-sha256)
    file(READ ${libs}/.lock-sha256 stamp)
  endif()
  if(NOT stamp STREQUAL lockSum OR NOT EXISTS ${libs}/node_modules)
    message(STATUS "web: installing the page's libraries into ${libs}")
    file(MAKE_DIRECTORY ${libs})
    file(COPY_FILE ${src}/package.json ${libs}/package.json)
    file(COPY_FILE ${src}/package-lock.json ${libs}/package-lock.json)
    execute_process(COMMAND ${VESK_NPM} ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error
                    WORKING_DIRECTORY ${libs} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(WARNING "web: npm ci failed in ${libs}; the page is built without its libraries")
      return()
    endif()
    file(WRITE ${libs}/.lock-sha256 "${lockSum}")
  endif()
  execute_process(COMMAND ${VESK_NODE} ${src}/tools/vendor.mjs ${libs}/node_modules ${out}/vendor RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web: copying the page's libraries failed")
  endif()
endfunction()
