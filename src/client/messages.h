#pragma once

#include <string_view>

// What sqlterm shows its user. Each block is printed as it stands, line ends included.
namespace brevault::client {

inline constexpr std::string_view kServerHost = "localhost";
inline constexpr int kServerPort = 9000;

inline constexpr std::string_view kBanner = R"txt(==========================================
  Brevault 命令行客户端 v1.0
==========================================

)txt";

inline constexpr std::string_view kWelcome = R"txt(✓ 成功连接到 Brevault 服务器 (localhost:9000)

欢迎使用 Brevault！

可用的 SQL 命令:
  CREATE DATABASE db_name          - 创建数据库
  USE db_name                      - 使用数据库
  CREATE TABLE table_name (...)    - 创建表
  INSERT INTO table_name ...       - 插入数据
  SELECT ... FROM ...              - 查询数据
  DROP TABLE table_name            - 删除表
  DROP DATABASE db_name            - 删除数据库
  SHOW DATABASES                   - 显示所有数据库
  SHOW TABLES                      - 显示所有表
  \h                              - 显示帮助
  \q                              - 退出

示例:
  CREATE DATABASE testdb;
  USE testdb;
  CREATE TABLE users (id INT, name STRING, age INT);
  INSERT INTO users VALUES (1, 'Alice', 25);
  SELECT * FROM users;

)txt";

inline constexpr std::string_view kHelp = R"txt(
Brevault 命令行帮助:

特殊命令:
  \h, \help, ?     - 显示此帮助信息
  \q, \quit, exit  - 退出客户端

SQL 命令:
  CREATE DATABASE db_name
    创建新的数据库

  USE db_name
    切换到指定数据库

  CREATE TABLE table_name (
    column1 TYPE,
    column2 TYPE,
    ...
  )
    创建新表

  INSERT INTO table_name VALUES (val1, val2, ...)
    插入数据

  SELECT * FROM table_name
  SELECT col1, col2 FROM table_name WHERE condition
    查询数据

  DROP TABLE table_name
    删除表

  DROP DATABASE db_name
    删除数据库

  SHOW DATABASES
    显示所有数据库

  SHOW TABLES
    显示当前数据库的所有表

示例:
  -- 创建数据库
  CREATE DATABASE mydb;

  -- 使用数据库
  USE mydb;

  -- 创建表
  CREATE TABLE employees (
    id INT,
    name STRING,
    department STRING,
    salary FLOAT
  );

  -- 插入数据
  INSERT INTO employees VALUES (1, 'John', 'IT', 50000);
  INSERT INTO employees VALUES (2, 'Jane', 'HR', 45000);

  -- 查询数据
  SELECT * FROM employees;
  SELECT name, salary FROM employees WHERE department = 'IT';

)txt";

inline constexpr std::string_view kPrompt = "brevault> ";
inline constexpr std::string_view kGoodbye = "再见！\n";

// Start-up failure: kConnectFailedPrefix, the error and a newline, then kConnectHint.
inline constexpr std::string_view kConnectFailedPrefix = "连接失败：";
inline constexpr std::string_view kConnectHint = "请确保 Brevault 服务器正在运行 (localhost:9000)\n";
// A failed request: kRequestFailedPrefix, then the message below with the cause after it.
inline constexpr std::string_view kRequestFailedPrefix = "错误：";
inline constexpr std::string_view kSendFailed = "发送 SQL 失败：";
inline constexpr std::string_view kReceiveFailed = "读取响应失败：";
// Reading standard input failed: kInputFailedPrefix, the error, a newline.
inline constexpr std::string_view kInputFailedPrefix = "读取输入失败: ";

}  // namespace brevault::client
