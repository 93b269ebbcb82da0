# Installs the pages' npm packages into node_modules beside package.json, which every build
# folder of this source tree shares. Builds that run at the same time take turns under a
# lock. The stamp in node_modules names the package files it was installed from and is
# written only once `npm ci` has finished, so an install that was cut short, or one from
# other package files, is done again, and a complete one is left alone.
#
#   cmake -DNPM=npm -DPAGES_DIR=<pages> -DBUILD_STAMP=<file in the build folder> -P install-packages.cmake
#
# BUILD_STAMP is the build folder's own copy of the stamp: it changes only when the
# installed packages do, which is what rebuilds the pages.
cmake_minimum_required(VERSION 3.25)

set(modules_stamp ${PAGES_DIR}/node_modules/.mirok-packages-installed)

file(LOCK ${PAGES_DIR}/node_modules.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "cannot take the npm install lock in ${PAGES_DIR}: ${locked}")
endif()

file(SHA256 ${PAGES_DIR}/package-lock.json lockfile_hash)
file(SHA256 ${PAGES_DIR}/package.json package_hash)
set(wanted "package-lock.json ${lockfile_hash}\npackage.json ${package_hash}\n")

set(installed "")
if(EXISTS ${modules_stamp})
  file(READ ${modules_stamp} installed)
endif()
if(NOT installed STREQUAL wanted)
  file(REMOVE ${modules_stamp})
  message(STATUS "Installing the pages' npm packages")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${PAGES_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGES_DIR} (${result})")
  endif()
  file(WRITE ${modules_stamp} "${wanted}")
endif()

set(built_from "")
if(EXISTS ${BUILD_STAMP})
  file(READ ${BUILD_STAMP} built_from)
endif()
if(NOT built_from STREQUAL wanted)
  file(WRITE ${BUILD_STAMP} "${wanted}")
endif()
