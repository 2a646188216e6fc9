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

// The welcome text is kWelcomeLead, the server address in parentheses, then kWelcomeBody;
// kWelcome is the whole text for the default address.
inline constexpr std::string_view kWelcomeLead = "✓ 成功连接到 Brevault 服务器 ";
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

// kWelcome from its first line end on.
inline constexpr std::string_view kWelcomeBody = kWelcome.substr(kWelcome.find('\n'));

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
// While a statement spans lines: as wide as kPrompt, the arrow under its end.
inline constexpr std::string_view kContinuationPrompt = "       -> ";
inline constexpr std::string_view kGoodbye = "再见！\n";

// Start-up failure: kConnectFailedPrefix, the error and a newline, then kConnectHint.
inline constexpr std::string_view kConnectFailedPrefix = "连接失败：";
// The hint is kConnectHintLead, the server address in parentheses and a newline.
inline constexpr std::string_view kConnectHintLead = "请确保 Brevault 服务器正在运行 ";
// A failed request: kRequestFailedPrefix, then the message below with the cause after it.
inline constexpr std::string_view kRequestFailedPrefix = "错误：";
inline constexpr std::string_view kSendFailed = "发送 SQL 失败：";
inline constexpr std::string_view kReceiveFailed = "读取响应失败：";
// Reading standard input failed: kInputFailedPrefix, the error, a newline.
inline constexpr std::string_view kInputFailedPrefix = "读取输入失败: ";

// Words the client handles itself when a person types at it (see Repl): toggles and their
// answers, and the round-trip time shown after each answer while timing is on.
inline constexpr std::string_view kTimingWord = "\\timing";
inline constexpr std::string_view kVerticalWord = "\\x";
inline constexpr std::string_view kTimingOn = "计时已开启。\n";
inline constexpr std::string_view kTimingOff = "计时已关闭。\n";
inline constexpr std::string_view kVerticalOn = "竖排显示已开启。\n";
inline constexpr std::string_view kVerticalOff = "竖排显示已关闭。\n";
// \pset: the answers, and the message for anything it does not know.
inline constexpr std::string_view kPsetWord = "\\pset";
inline constexpr std::string_view kPsetFormatSet = "输出格式为 {}。\n";
inline constexpr std::string_view kPsetNullSet = "NULL 显示为 \"{}\"。\n";
inline constexpr std::string_view kPsetPagerOn = "分页器已开启。\n";
inline constexpr std::string_view kPsetPagerOff = "分页器已关闭。\n";
inline constexpr std::string_view kPsetUsage =
    "用法: \\pset format table|csv|json|raw | \\pset null TEXT | \\pset pager on|off\n";
// The pager for long tables when PAGER is not set.
inline constexpr std::string_view kDefaultPager = "less -SRFX";
// \copy: a failure (kCopyFailedPrefix and the message), the progress line of FROM (rows,
// rows per second, percent of the file), and the final counts.
inline constexpr std::string_view kCopyFailedPrefix = "\\copy: ";
inline constexpr std::string_view kCopyProgress = "已导入 {} 行 ({:.0f} 行/秒, {:.0f}%)";
inline constexpr std::string_view kCopyImported = "已导入 {} 行。\n";
inline constexpr std::string_view kCopyExported = "已导出 {} 行。\n";
// The progress line of a long -f script on a terminal: statements, statements per second,
// percent of the script.
inline constexpr std::string_view kScriptProgress = "已执行 {} 条 ({:.0f} 条/秒, {:.0f}%)";
// Ctrl-C stopped a running statement; the server had gone and the client reconnected.
inline constexpr std::string_view kCanceled = "已取消\n";
inline constexpr std::string_view kReconnected = "与服务器的连接已断开，已重新连接。\n";
// Shown where Ctrl-C dropped the line being typed.
inline constexpr std::string_view kInterrupted = "^C\n";
// Followed by the milliseconds with three decimals, " ms" and a newline.
inline constexpr std::string_view kTimingPrefix = "耗时：";

// After a table of rows: the number of rows.
inline constexpr std::string_view kRowCountFormat = "({} 行)\n";

// The heading of each row in vertical display: kVerticalRecordPrefix, the row number
// counted from 1, kVerticalRecordSuffix.
inline constexpr std::string_view kVerticalRecordPrefix = "-[ RECORD ";
inline constexpr std::string_view kVerticalRecordSuffix = " ]-\n";

// `sqlterm --help`.
inline constexpr std::string_view kUsage = R"txt(用法: sqlterm [选项]

不带选项时连接 localhost:9000，逐行读取标准输入，每行作为一条 SQL 发送。

选项:
  -h, --host HOST    服务器地址 (默认 localhost)
  -p, --port PORT    服务器端口 (默认 9000)
  -c SQL             执行这条 SQL 后退出，可重复给出
  -f FILE            执行文件中的 SQL (以行尾的 ; 结束一条，- 表示标准输入) 后退出
  -d DB              先执行 USE DB
  -q                 不显示欢迎信息和 Affected rows 行
  -X                 不读取 ~/.sqltermrc
  -U NAME            以用户 NAME 登录 (密码在终端输入，不回显，或取自 BREVAULT_PASSWORD)
      --tls          使用 TLS 连接，并检查服务器的证书和名称
      --tls-ca FILE  信任 FILE 中的证书 (默认为系统的证书)
      --csv          以 CSV 显示结果 (NULL 为空字段)
      --json         以 JSON Lines 显示结果 (NULL、数字和布尔值为 JSON 值)
      --json-strings 以 JSON Lines 显示结果 (值均为字符串)
      --table        以对齐的表格显示结果
      --null TEXT    表格中 NULL 的显示文字 (默认为空)
      --no-pager     长表格不经过分页器
      --stop-on-error  脚本遇到第一个错误即停止
      --version      显示版本并退出
      --help         显示此帮助并退出

交互时可用的命令:
  \timing           开关计时 (每个结果后显示往返耗时)
  \x                开关竖排显示 (每行结果竖排显示)
  \pset format F    显示格式: table, csv, json, raw
  \pset null TEXT   表格中 NULL 的显示文字
  \pset pager on|off  长表格是否经过分页器 (PAGER，默认 less -SRFX)
  \copy 表 FROM '文件' [HEADER]           从 CSV 文件导入
  \copy 表或(SELECT ...) TO '文件' [HEADER]  导出为 CSV 文件
  \d [名称]         列出表和视图，或描述一个表
  \dt, \dv, \df     列出表、视图、函数
  \l, \c DB         列出数据库，切换数据库
  \h, help, ?       显示帮助
  \q, quit, exit    退出

终端上的语句以行尾的 ; 结束，可以跨行。
带 -c 或 -f 时只输出结果，错误连同行号写到标准错误。退出状态: 0 全部成功，1 有语句返回 "Error: "，
2 连接失败或中断 (或选项有误)。
)txt";
// sqlterm --version.
inline constexpr std::string_view kVersion = "sqlterm (Brevault) 1.0\n";
// Client words run at the start at a terminal (unless -X), one per line, in $HOME.
inline constexpr std::string_view kRcFileName = ".sqltermrc";

// A wrong option: kUsageErrorPrefix, what was wrong, a newline, then kUsageHint.
inline constexpr std::string_view kUsageErrorPrefix = "sqlterm: ";
inline constexpr std::string_view kUsageHint = "请使用 sqlterm --help 查看用法。\n";
// What was wrong, each followed by the offending text.
inline constexpr std::string_view kUnknownOption = "未知选项: ";
inline constexpr std::string_view kMissingArgument = "选项缺少参数: ";
inline constexpr std::string_view kInvalidPort = "端口无效: ";
inline constexpr std::string_view kUnexpectedArgument = "多余的参数: ";
inline constexpr std::string_view kUnreadableFile = "无法读取文件 ";

}  // namespace brevault::client
