/*
 * Holds what a device configuration may refer to by name: a set of known type names next to one
 * registry for each kind of declaration. The accessors hand out the members themselves, so callers
 * fill a description in place and read it through the const overloads. The class does not connect
 * the set with the registries.
 */
#pragma once

#include <set>
#include <string>

#include "properties.pb.h"
#include "shared/virtualdevicedatatypes/SimpleRegistry.h"

// The type side of a device's configuration: the built-in type names and the declared enumerations, constants,
// simple types, array types and property categories. Copies share the declared values.
class ConfigurationDescription {
public:
    using EnumerationRegistry = SimpleRegistry<std::string, qv::cfg::Enumeration>;
    using ConstantRegistry = SimpleRegistry<std::string, qv::cfg::Constant>;
    using SimpleTypeRegistry = SimpleRegistry<std::string, qv::cfg::SimpleType>;
    using ArrayTypeRegistry = SimpleRegistry<std::string, qv::cfg::ArrayType>;
    using CategoryRegistry = SimpleRegistry<std::string, qv::cfg::PropertyCategory>;

    ConfigurationDescription();
    ConfigurationDescription(const ConfigurationDescription&) = default;
    // The source may be left without even the built-in names, so assign to it before using it
    // again.
    ConfigurationDescription(ConfigurationDescription&&) noexcept = default;
    ConfigurationDescription& operator=(const ConfigurationDescription&) = default;
    ConfigurationDescription& operator=(ConfigurationDescription&&) noexcept = default;
    virtual ~ConfigurationDescription() = default;

    // The twenty names that every description knows without declaring them.
    static const std::set<std::string>& BuiltInTypeNames();

    // Registering an enumeration or another type through the accessors below does not add its name
    // here; whoever declares a type has to do both if the name is to be known.
    std::set<std::string>& GetKnownTypeNames() { return knownTypeNames_; }
    const std::set<std::string>& GetKnownTypeNames() const { return knownTypeNames_; }
    EnumerationRegistry& GetEnumerations() { return enumerations_; }
    const EnumerationRegistry& GetEnumerations() const { return enumerations_; }
    ConstantRegistry& GetConstants() { return constants_; }
    const ConstantRegistry& GetConstants() const { return constants_; }
    SimpleTypeRegistry& GetSimpleTypes() { return simpleTypes_; }
    const SimpleTypeRegistry& GetSimpleTypes() const { return simpleTypes_; }
    ArrayTypeRegistry& GetArrayTypes() { return arrayTypes_; }
    const ArrayTypeRegistry& GetArrayTypes() const { return arrayTypes_; }
    CategoryRegistry& GetCategories() { return categories_; }
    const CategoryRegistry& GetCategories() const { return categories_; }

private:
    // Held by value, so a name added to a copy does not reach the original.
    std::set<std::string> knownTypeNames_;
    EnumerationRegistry enumerations_;
    ConstantRegistry constants_;
    SimpleTypeRegistry simpleTypes_;
    ArrayTypeRegistry arrayTypes_;
    CategoryRegistry categories_;  // keyed by category path
};
