// The contract between vexal and a plug-in module, for the authors of plug-ins.
//
// A plug-in module is an ELF shared object (x86-64 Linux) whose file name ends in ".dll", in
// any case, and that lies in the same directory as the vexal executable or in a folder of the
// colon-separated list VEXAL_PLUGIN_PATH, which is scanned after it. At the start of every
// scenario run, before any script runs, vexal loads each such file by its full path (dlopen,
// RTLD_NOW | RTLD_LOCAL) and turns every function the module exports in the plug-in form into
// a global script function. The plug-in form is a free function at global scope, in no
// namespace and no class, with C++ linkage, default visibility and this signature:
//
//   void Name(const v8::FunctionCallbackInfo<v8::Value>& info);
//
// Its export name is then "_Z" + the decimal length of Name + Name +
// "RKN2v820FunctionCallbackInfoINS_5ValueEEE", and Name is the script name. Every other export
// is passed over silently: extern "C" functions, functions in a namespace or class, other
// signatures (extra parameters too), function templates, data. Declare plug-in functions with
// VEXAL_PLUGIN_FUNCTION below, which keeps them exported when a module is built with
// -fvisibility=hidden. Itanium mangling does not encode the return type, so a function of this
// parameter list that returns something else would be bound too; return void.
//
// Calls. The engine calls the function on the main thread, inside the run's one context, with
// the script call's arguments (info[0], info[1], ..., info.Length()). Its result is what
// info.GetReturnValue().Set(...) set, `undefined` when nothing was set. To fail, throw:
// info.GetIsolate()->ThrowException(...), then return; the script sees an ordinary exception.
//
// Names. A plug-in function is set on the global scope after the host functions (Include, _Log,
// _ReadKey), so one of the same name replaces the host's; among modules, the one bound later
// wins: of one folder, the one whose name sorts later; of two folders, the later one's.
// Nothing reports such a repetition.
//
// Lifetime. The module stays loaded for the whole run and is unloaded (dlclose) once after the
// engine has shut down, so its static destructors run then and must not touch V8: keep no
// v8::Global or other engine handle in static storage. A module that fails to load is logged
// at emergency ("Unable to load dll:" + its name) and the run goes on without it.
//
// Building. Compile against the very V8 headers vexal was built with (an install carries them
// in include/vexal/v8/), as C++17 position-independent code, and do not link libnode: its
// symbols come from the vexal process. Headers of any other V8 are refused here at compile time:
// a plug-in built against them loads, but its V8 calls read the engine's objects in a layout the
// engine does not have, and vexal aborts. find_package(Vexal) and vexal_add_plugin(NAME
// sources...) do all of this; the compiler line is in docs/plugins.md. libnode is built without
// RTTI: a class derived from a V8 class whose virtual functions live in libnode needs -fno-rtti.
#ifndef VEXAL_PLUGINS_VEXAL_PLUGIN_H_
#define VEXAL_PLUGINS_VEXAL_PLUGIN_H_

#if !__has_include(<vexal_v8_version.h>)
#error \
    "vexal_plugin.h: vexal_v8_version.h not found; build with find_package(Vexal) and vexal_add_plugin, or add the include/vexal folder of a vexal install"
#else
#include <vexal_v8_version.h>
#endif
#include <v8-version.h>

#define VEXAL_PLUGIN_TEXT_(...) #__VA_ARGS__
#define VEXAL_PLUGIN_TEXT(...) VEXAL_PLUGIN_TEXT_(__VA_ARGS__)
#define VEXAL_PLUGIN_PRAGMA_(x) _Pragma(#x)
// #error cannot name a version held in a macro; this error's text is macro-expanded first.
#define VEXAL_PLUGIN_ERROR(text) VEXAL_PLUGIN_PRAGMA_(GCC error text)

#if defined(VEXAL_V8_MAJOR_VERSION) &&                                                           \
    (V8_MAJOR_VERSION != VEXAL_V8_MAJOR_VERSION || V8_MINOR_VERSION != VEXAL_V8_MINOR_VERSION || \
     V8_BUILD_NUMBER != VEXAL_V8_BUILD_NUMBER)
VEXAL_PLUGIN_ERROR(VEXAL_PLUGIN_TEXT(
    vexal_plugin.h
    : these V8 headers are V8 V8_MAJOR_VERSION.V8_MINOR_VERSION.V8_BUILD_NUMBER,
      but vexal runs on V8 VEXAL_V8_MAJOR_VERSION.VEXAL_V8_MINOR_VERSION.VEXAL_V8_BUILD_NUMBER and a
              plug -
          in built against them would crash it;
    compile against the V8 headers of the vexal install(include / vexal / v8),
    as vexal_add_plugin from find_package(Vexal) does))
#else
#include <v8.h>
#endif

// The V8 version of the headers this module is compiled against, "major.minor.build.patch",
// exported under a C name, which the scan passes over as it does every name not in the
// plug-in form. vexal reads it when it loads the module and refuses the module (logging both
// versions) when its major, minor or build number differs from those of the engine it runs
// on: a module built for another vexal would bind, and then misread every engine object it
// touches. Nothing is to be called: every file that includes this header defines the marker,
// as a weak symbol, so that a module of several files still holds it once. A module that
// lacks it (one built without this header) still loads, its version unchecked.
extern "C" __attribute__((weak, visibility("default"))) const char vexal_plugin_v8_version[] =
    VEXAL_PLUGIN_TEXT(V8_MAJOR_VERSION.V8_MINOR_VERSION.V8_BUILD_NUMBER.V8_PATCH_LEVEL);

// Declares (and, followed by a body, defines) the plug-in function Name, whose call is `info`.
// Use it at global scope.
#define VEXAL_PLUGIN_FUNCTION(Name) \
  __attribute__((visibility("default"))) void Name(const v8::FunctionCallbackInfo<v8::Value>& info)

#endif  // VEXAL_PLUGINS_VEXAL_PLUGIN_H_
