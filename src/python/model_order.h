// Dicts in the models' own order. The runtime keeps its maps as hash maps,
// whose order means nothing; Python callers get models in load order and each
// model's tensors in the order input_names and output_names list them.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Model name (or tensor name) -> Value, as Python signatures show it.
template <typename Value>
using NameDict = pybind11::typing::Dict<std::string, Value>;

// A dict of every entry of `map`, keys in the order `order` lists them; a key
// listed twice (a file loaded twice repeats its model names) counts once.
// Keys that `order` does not list come last, in the map's order, so nothing
// the runtime holds is ever dropped. convert(key, value) gives each value.
// Keys are decoded as strict UTF-8, like every name the module hands out.
template <typename Dict, typename Value, typename Convert>
Dict DictInOrder(const std::unordered_map<std::string, Value>& map, const std::vector<std::string>& order,
                 Convert&& convert) {
    Dict dict;
    auto add = [&dict, &convert](const std::string& key, const Value& value) {
        pybind11::str name(key);
        if (!dict.contains(name)) {
            dict[name] = convert(key, value);
        }
    };
    for (const std::string& key : order) {
        const auto entry = map.find(key);
        if (entry != map.end()) {
            add(key, entry->second);
        }
    }
    if (pybind11::len(dict) < map.size()) {
        for (const auto& [key, value] : map) {
            add(key, value);
        }
    }
    return dict;
}
