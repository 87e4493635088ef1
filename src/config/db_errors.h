#pragma once
// Error values of the relational store, with their fixed texts.

#include "errors/error.h"

namespace marlit::config {

extern const errors::Error ErrDBEmpty;                // "数据库为空"
extern const errors::Error ErrTableNameEmpty;         // "表名为空"
extern const errors::Error ErrNotArray;               // "格式非数组"
extern const errors::Error ErrArrayElementNotObject;  // "格式数组元素非对象"
extern const errors::Error ErrSortValueFormat;        // "排序字段值格式不正确"
extern const errors::Error ErrUnknownColumn;          // "Unknown column"
extern const errors::Error ErrDBNotExist;             // "db not exist"
extern const errors::Error ErrDBNotTable;             // "db not table"

}  // namespace marlit::config
