// Plug-in modules: native script functions from shared objects beside the executable, and
// from the folders of a search path.
//
// A plug-in module is a shared object whose file name ends in ".dll" (in any case) and that
// lies in the executable's own directory or in a folder of the search path (the value of
// VEXAL_PLUGIN_PATH, which the run reads and hands to the scan). Every function it exports in
// the plug-in form becomes a global script function: a free function at global scope
//
//   void Name(const v8::FunctionCallbackInfo<v8::Value>& info);
//
// whose export name is "_Z" + the decimal length of Name + Name + PLUGIN_NAME_SUFFIX, and Name
// is the script name. Every other export (C names, functions in a namespace or class, other
// signatures, data) is passed over without a statement. plugins/vexal_plugin.h states the same
// contract for plug-in authors.
//
// Everything here runs on the main thread: the scan before the run's context exists, the
// unloading after the engine has stopped, so that no script can reach an unloaded function.
#ifndef VEXAL_PLUGINS_PLUGINS_H_
#define VEXAL_PLUGINS_PLUGINS_H_

#include <v8.h>

#include <map>
#include <string>
#include <string_view>

#include "platform/platform.h"

// What follows the script name in a plug-in-form export name.
inline constexpr std::string_view PLUGIN_NAME_SUFFIX = "RKN2v820FunctionCallbackInfoINS_5ValueEEE";

// The data object in which vexal_plugin.h records, in every module built with it, the V8
// version of the headers the module was compiled against. A C name: never a plug-in function.
inline constexpr std::string_view PLUGIN_VERSION_MARKER = "vexal_plugin_v8_version";

// The loaded modules, one entry for each module that was loaded and kept: the modules of the
// executable's directory keyed by file name, those of the search path by their path (folder
// and file name), in the locale's set. Emptied by UnloadPluginModules; its own destruction at
// exit frees nothing.
extern std::map<std::string, ModuleHandle> g_pluginModules;

// The plug-in scan. First the executable's directory: lists "*.dll" there and binds each
// match in the byte order of the names (ListModuleFiles), logging "Dll found:" + name before
// it. A listing that fails, or finds nothing, is logged as a system error with an empty
// context and then "FindFirstFile failed"; nothing is bound from there then.
//
// Then each entry of `searchPath`, a colon-separated list of folders (null or empty: none), in
// the list's order. A folder is scanned as the executable's is, with the same statements for
// its modules (which name them by file name alone), after "Scanning plug-in folder " + the
// folder (with a trailing "/"); a relative one is taken from the working directory. Passed
// over, each with one debug statement and nothing on the console: an empty entry ("Plug-in
// path: empty entry passed over"), a folder that does not exist ("Plug-in folder not found: "),
// one without modules ("No plug-in modules in "), and the executable's directory or an
// earlier entry named again, however it is written ("Plug-in folder scanned already: "), so
// that no module is bound twice out of turn. A folder that is there but cannot be read, or an
// entry that is no folder, is logged as a system error with the folder as its context.
//
// Since a later binding replaces an earlier one, of two modules that export the same script
// name the one bound later wins: within a folder the one whose name sorts later, on every file
// system, and across folders the one of the later folder. Never stops the run.
void ScanPluginModules(v8::Local<v8::ObjectTemplate> globalTemplate, const char* searchPath);

// Loads the module `fileName` (a bare name) from the executable's directory, records it, logs
// "Loading V8 entry points from " + name, and sets each plug-in-form export on the template
// under its script name, in the order of the module's symbol table, after whatever is there
// already (a host function of the same name is thereby replaced). A module that does not load
// (LoadModule refuses a file that is no intact shared object of this machine before the loader
// maps it, and the loader refuses others) is logged as "Unable to load dll:" + name at
// emergency, followed by the reason at debug, and is not recorded; the scan goes on.
//
// Once loaded, the module's version marker (PLUGIN_VERSION_MARKER) is compared with the
// engine's version (PluginV8VersionMatches). A module built for another V8 is unloaded again
// (its constructors and destructors have run), logged in the same way with the reason
// "<path>: built for V8 <marker>, but vexal runs on V8 <engine>", and not recorded. A module
// without the marker (built without vexal_plugin.h) is bound, after the debug statement
// "<path>: no V8 version marker, so its V8 version could not be checked". A module without
// usable export tables binds nothing and stays recorded.
void BindPluginModule(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view fileName);

// Unloads every recorded module once, in key order, and empties the record. With nothing
// recorded (after the usage text) it does nothing.
void UnloadPluginModules();

// The script name of a plug-in-form export name: stores it in *scriptName and returns true, or
// returns false, leaving *scriptName untouched, for any other name. The length is read as
// Itanium mangling writes it: decimal without leading zeros, not zero; a name of any length is
// accepted.
bool PluginScriptName(std::string_view exportName, std::string* scriptName);

// Whether a module whose version marker reads `marker` may run on the engine whose version
// (v8::V8::GetVersion()) is `engine`: the marker is "major.minor.build", optionally followed by
// "." and the patch level, each a run of digits, and the engine's version begins with the same
// major, minor and build numbers. A patch level of its own is no difference, as for the
// compile-time check of vexal_plugin.h; anything else in the marker is.
bool PluginV8VersionMatches(std::string_view marker, std::string_view engine);

#endif  // VEXAL_PLUGINS_PLUGINS_H_
