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

// The proxy the system names for an address cannot be reached; nothing goes
// around it: "cannot reach the proxy server <host:port>, please check the
// proxy settings!"
constexpr const char kProxyUnreachable[] = "无法连接代理服务器 %s，请检查代理设置！\n";

// The proxy settings name a proxy we cannot use: "the proxy settings
// cannot be used: <why>".
constexpr const char kProxyUnusable[] = "代理设置无法使用：%s\n";

// An address whose file name is empty, "." or "..", or holds a path separator:
// "the file name in the download address is invalid: <address>".
constexpr const char kBadFileName[] = "下载地址中的文件名无效：%s\n";

// A transfer that ended before the whole file arrived; the partial file is
// kept and the next run continues it: "the download is incomplete, please
// try again later!"
constexpr const char kIncomplete[] = "下载未完成，请稍候再试！";

// The whole file's SHA-256 is not the one the address pins; the download is
// deleted: "the file failed its check; the download was deleted: <address>".
constexpr const char kDigestMismatch[] = "文件校验失败，已删除下载的文件：%s\n";

// A "#sha256=" pin that is not 64 hex digits: "the checksum in the download
// address is invalid: <address>".
constexpr const char kBadPin[] = "下载地址中的校验值无效：%s\n";

// The staging file cannot be made: "cannot create the download file: <path>".
constexpr const char kStagingFailed[] = "无法创建下载文件：%s\n";

// The disk took fewer bytes than were downloaded: "cannot write the
// download file (disk full?): <path>".
constexpr const char kWriteFailed[] = "无法写入下载文件（磁盘已满？）：%s\n";

// The player's folder refuses our files: "cannot write into the current
// folder, please check its permissions!"
constexpr const char kFolderNotWritable[] = "无法写入当前文件夹，请检查权限！\n";

// "bak" exists and is no folder: "bak is not a folder, the old file cannot
// be backed up: <name>".
constexpr const char kBackupNotFolder[] = "bak 不是文件夹，无法备份旧文件：%s\n";

// A link where one of our files goes: "refused to write through a link: <path>".
constexpr const char kLinkRefused[] = "拒绝通过链接写入文件：%s\n";

// What stopped a file of the install, as the texts below name it in
// parentheses: "the file is in use", "not enough room on the disk", "no
// permission", "a folder has that name", "the name is taken", "the file
// is missing", "not a regular file", "system error".
constexpr const char kObstacleInUse[] = "文件正在使用中";
constexpr const char kObstacleNoRoom[] = "磁盘空间不足";
constexpr const char kObstacleNoPermission[] = "没有权限";
constexpr const char kObstacleFolder[] = "已有同名文件夹";
constexpr const char kObstacleNameTaken[] = "名称已被占用";
constexpr const char kObstacleMissing[] = "文件不存在";
constexpr const char kObstacleNotFile[] = "不是普通文件";
constexpr const char kObstacleOther[] = "系统错误";

// The new file cannot take its name: "cannot install the new file: <name>
// (<what stopped it>)".
constexpr const char kInstallFailedBecause[] = "无法安装新文件：%s（%s）\n";

// The old copy cannot get its second name in bak: "cannot back up the old
// file: <bak/name> (<what stopped it>)".
constexpr const char kBackupFailed[] = "无法备份旧文件：%s（%s）\n";

// A roll back cannot put a file's old copy back: "cannot restore the old
// file: <name> (<what stopped it>)".
constexpr const char kRestoreFailed[] = "无法恢复旧文件：%s（%s）\n";

// The install stopped before anything moved: "the update was not
// installed; the old version is unchanged; the next run tries again!"
constexpr const char kOldReleaseKept[] = "更新未安装，旧版本保持不变，下次运行将重试！\n";

// The install stopped midway and was rolled back, the downloaded files
// kept: "the update could not be installed; the old version was restored;
// the next run tries again!"
constexpr const char kOldReleaseRestored[] = "更新未能安装，已恢复旧版本，下次运行将重试！\n";

// A roll back stopped midway: "restoring the old version is unfinished;
// the next run goes on with it!"
constexpr const char kRollBackUnfinished[] = "旧版本恢复未完成，下次运行将继续！\n";

// quovel.ini cannot be written (the player starts anyway): "cannot write
// quovel.ini, the version was not recorded!"
constexpr const char kVersionNotRecorded[] = "无法写入 quovel.ini，版本未记录！\n";

// Another updater holds the folder for over a minute: "another updater is
// running, please try again later!"
constexpr const char kAlreadyRunning[] = "另一个更新程序正在运行，请稍候再试！\n";

// The version text holds a control byte: "the version text holds control
// characters and was refused!"
constexpr const char kBadVersion[] = "版本号含有控制字符，已拒绝！\n";

// The version text has characters the system's ANSI code page cannot write
// into quovel.ini: "the version text holds characters this system cannot
// record and was refused!"
constexpr const char kVersionNotAnsi[] = "版本号含有本系统无法记录的字符，已拒绝！\n";

// The current folder cannot be learned: "the current folder cannot be found!"
constexpr const char kNoFolder[] = "无法获得当前文件夹！\n";

// Some address of the list failed: nothing of the release is installed,
// the complete files wait for the next run: "not every file was
// downloaded; the update was not installed, the next run goes on with it!"
constexpr const char kReleaseNotInstalled[] = "部分文件未能下载，更新未安装，下次运行将继续！\n";

// An install stopped midway (a file still in use, say): the next run
// finishes it first: "the install is unfinished; the next run finishes it!"
constexpr const char kInstallUnfinished[] = "安装未完成，下次运行将完成安装！\n";

// A run found an install an earlier run left unfinished and finished it:
// "the update left unfinished last time is now installed: <version>".
constexpr const char kEarlierInstallFinished[] = "上次未完成的更新已安装完成：%s\n";

// The install's journal cannot be read; it is removed, not followed: "the
// install journal is damaged and was deleted: <path>".
constexpr const char kJournalDamaged[] = "安装记录已损坏，已删除：%s\n";

// quovel-release.pem is there but cannot be read (a link, a folder, no
// permission): "the release key file cannot be read; the update was
// refused: <path>".
constexpr const char kReleaseKeyUnreadable[] = "无法读取发布密钥文件，已拒绝更新：%s\n";

// quovel-release.pem holds no ECDSA P-256 public key: "the release key file
// is no ECDSA P-256 public key; the update was refused: <path>".
constexpr const char kReleaseKeyInvalid[] = "发布密钥文件不是 ECDSA P-256 公钥，已拒绝更新：%s\n";

// With a release key, a dotted version below the installed one: "version
// <new> is lower than the installed version <old>; the update was refused!"
constexpr const char kVersionRollback[] = "版本 %s 低于已安装的版本 %s，已拒绝更新！\n";

// With a release key, an address without sig=: "the download address
// carries no signature; the update was refused: <address>".
constexpr const char kUnsigned[] = "下载地址没有签名，已拒绝更新：%s\n";

// sig= that is no base64url signature: "the signature in the download
// address is malformed: <address>".
constexpr const char kSignatureMalformed[] = "下载地址中的签名格式无效：%s\n";

// The addresses of one list carry different signatures: "the download
// addresses carry different signatures: <address>".
constexpr const char kSignaturesDiffer[] = "下载地址的签名互不相同：%s\n";

// A signed address without size= and sha256=, the form of lists signed file
// by file that is no longer taken: "the download address names no file size
// and checksum (a signature form no longer supported): <address>".
constexpr const char kRetiredForm[] = "下载地址未注明文件大小与校验值（已停用的签名格式）：%s\n";

// size= or sha256= malformed, or two addresses of one file naming other
// bytes: "the file size or checksum in the download address is invalid:
// <address>".
constexpr const char kLineMalformed[] = "下载地址中的文件大小或校验值无效：%s\n";

// The release's signature does not hold for the list and the version: "the
// release signature does not match the download list (a file left out,
// added or renamed, or another size or checksum)!"
constexpr const char kSignatureWrong[] =
    "发布签名与下载列表不符（文件被删减、增加或改名，或大小、校验值不同）！\n";

// The release's signature is the installed version's: "the release
// signature is for another version!"
constexpr const char kSignedForOtherVersion[] = "发布签名属于另一个版本！\n";

// With a release key, a version text that cannot be ordered: "version <v>
// cannot be ordered (dotted numbers, optionally with a pre-release part);
// the update was refused!"
constexpr const char kVersionUnorderable[] = "版本号 %s 无法比较先后（应为点分数字，可带预发布部分），已拒绝更新！\n";

// The list failed its signature check, before anything was fetched: "the
// release failed its signature check; the update was not installed!"
constexpr const char kReleaseNotSigned[] = "更新未通过签名校验，未安装！\n";

}  // namespace messages
