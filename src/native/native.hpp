// The shared native layer of lumvex: include this one header in a module.
#pragma once

#include "buffer.hpp"
#include "checks.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "guards.hpp"
#include "imports.hpp"
#include "module.hpp"
#include "ops.hpp"
#include "py.hpp"
#include "table.hpp"
