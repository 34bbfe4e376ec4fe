# Every outside package of the tree is found here, once, before the folders are added, so that each folder links the
# same imported target (PkgConfig::<PREFIX> for pkg-config modules).
#
# pkg_check_modules moves -isystem folders out of a module's compile flags into its include folders only when it asks
# pkg-config, not when it reads its cached answers (libzmq's flags carry -isystem /usr/include/mit-krb5). A second
# configure of a build folder would then give other command lines than the first and recompile everything above
# messaging. Asking pkg-config afresh at every configure (a few milliseconds a module) keeps them the same; the test
# qv_configure_twice (scripts/check_configure_twice.sh) holds it so.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(QV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Protobuf REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(glm REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Vulkan REQUIRED)
find_package(X11 REQUIRED)
find_package(PkgConfig REQUIRED)

macro(qv_pkg_config prefix)
  unset(__pkg_config_checked_${prefix} CACHE)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
endmacro()

qv_pkg_config(ZMQ libzmq)
qv_pkg_config(STB stb)
qv_pkg_config(PNG libpng)
qv_pkg_config(GLFW3 glfw3)
qv_pkg_config(IMGUI imgui)
qv_pkg_config(OPENH264 openh264)
qv_pkg_config(PORTAUDIO portaudio-2.0)
# PortAudio's host libraries, whose own messages the audio device routes into the logger.
qv_pkg_config(AUDIO_HOSTS alsa jack)
