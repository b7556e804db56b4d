/*
 * Turns a function's signature text into a short trace name, with a bracketed module prefix when
 * one is given.
 */
#include "dbglog.h"

std::string dbglog_scopedFunction(const std::string& signature, const std::string& module) {
    // "virtual bool Class::name(args) const" -> "Class::name"
    std::string name = signature.substr(0, signature.find('('));
    const std::size_t space = name.rfind(' ');
    if (space != std::string::npos) name.erase(0, space + 1);
    while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
    return module.empty() ? name : "[" + module + "] " + name;
}
