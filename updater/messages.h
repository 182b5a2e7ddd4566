// Every text the updater shows the user, in one place. They are written here
// in UTF-8; the platform layer writes them in the console's encoding (GBK on
// the Windows console).
#pragma once

namespace messages {

// Wrong argument count: "the arguments are wrong, please give the download address!"
constexpr const char kBadArguments[] = "参数不正确，请输入下载地址！";

// An address could not be opened: "opening the address failed, please try again later!"
constexpr const char kOpenFailed[] = "打开网址失败，请稍候再试！";

// Progress: downloaded so far and remaining, in KB; "please wait...".
constexpr const char kProgressFormat[] = "已经下载：%lldKB,剩余：%lldKB,请等待...\n";

// An address whose file name is empty, "." or "..", or holds a path separator:
// "the file name in the download address is invalid: <address>".
constexpr const char kBadFileName[] = "下载地址中的文件名无效：%s\n";

// A transfer that ended before the whole file arrived; the partial file is
// kept and the next run continues it: "the download is incomplete, please
// try again later!"
constexpr const char kIncomplete[] = "下载未完成，请稍候再试！";

}  // namespace messages
