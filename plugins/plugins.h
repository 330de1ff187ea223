// Plug-in modules: native script functions from shared objects beside the executable.
//
// A plug-in module is a shared object whose file name ends in ".dll" (in any case) and that
// lies in the executable's own directory. Every function it exports in the plug-in form becomes
// a global script function: a free function at global scope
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

// The loaded modules, keyed by file name in the locale's set, one entry for each module that
// BindPluginModule loaded. Emptied by UnloadPluginModules; its own destruction at exit frees
// nothing.
extern std::map<std::string, ModuleHandle> g_pluginModules;

// The plug-in scan: lists "*.dll" in the executable's directory and binds each match in the
// byte order of the names (ListModuleFiles), logging "Dll found:" + name before it. Since a
// later binding replaces an earlier one, of two modules that export the same script name the
// one whose file name sorts later wins, on every file system. A listing that fails, or finds
// nothing, is logged as a system error with an empty context and then "FindFirstFile failed";
// nothing is bound then. Never stops the run.
void ScanPluginModules(v8::Local<v8::ObjectTemplate> globalTemplate);

// Loads the module `fileName` (a bare name) from the executable's directory, records it, logs
// "Loading V8 entry points from " + name, and sets each plug-in-form export on the template
// under its script name, in the order of the module's symbol table, after whatever is there
// already (a host function of the same name is thereby replaced). A module that does not load
// (LoadModule refuses a file that is no intact shared object of this machine before the loader
// maps it, and the loader refuses others) is logged as "Unable to load dll:" + name at
// emergency, followed by the reason at debug, and is not recorded; the scan goes on. A module
// without usable export tables binds nothing and stays recorded.
void BindPluginModule(v8::Local<v8::ObjectTemplate> globalTemplate, std::u16string_view fileName);

// Unloads every recorded module once, in key order, and empties the record. With nothing
// recorded (after the usage text) it does nothing.
void UnloadPluginModules();

// The script name of a plug-in-form export name: stores it in *scriptName and returns true, or
// returns false, leaving *scriptName untouched, for any other name. The length is read as Itanium mangling writes it: decimal
// without leading zeros, not zero; a name of any length is accepted.
bool PluginScriptName(std::string_view exportName, std::string* scriptName);

#endif  // VEXAL_PLUGINS_PLUGINS_H_
