// The rules every turn carries and the optional domain packs.
#include <set>

#include "runner/rules/rules.h"

namespace vm::rules {

const char* const kSuppressionDirectiveSource =
    R"((?:@ts-ignore|@ts-expect-error|@ts-nocheck|eslint-disable(?:-next-line|-line)?|biome-ignore|istanbul ignore|v8 ignore|#\s*noqa\b|#\s*type:\s*ignore\b|#\s*pylint:\s*disable=|#\s*pragma:\s*no cover|//\s*nolint\b|#!?\[\s*allow\())";

namespace {

HookRule rule(std::string id, std::string event, std::string action, std::string minProfile,
              std::string name, std::string description, std::vector<HookCondition> conditions,
              std::string message) {
  HookRule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.description = std::move(description);
  r.enabled = true;
  r.event = std::move(event);
  r.action = std::move(action);
  r.minProfile = std::move(minProfile);
  r.conditions = std::move(conditions);
  r.message = std::move(message);
  r.source = "builtin";
  return r;
}

}  // namespace

const std::vector<HookRule>& builtinHookRules() {
  static const std::vector<HookRule> rules = {
      rule("builtin-rm-rf", "bash", "block", "minimal", "Kök veya ev dizini toplu silme engeli",
           "Kök (/), ev (~) veya üst klasörlere yönelen yıkıcı rm -rf komutlarını engeller.",
           {{"command", "regex_match", R"(rm\s+-[a-z]*r[a-z]*f\s+(?:/|~|\.\.))"}},
           "Kök, ev dizini veya üst klasörlere toplu `rm -rf` komutu güvenlik nedeniyle "
           "engellendi."),
      rule("builtin-git-no-verify", "bash", "block", "standard",
           "Git doğrulama atlama (--no-verify) engeli",
           "Git commit veya push sırasında --no-verify ile yerel kancaların atlanmasını engeller.",
           {{"command", "regex_match", R"(git\s+(?:commit|push)\b[^\n]*--no-verify\b)"}},
           "`--no-verify` ile git kancalarını atlamak yasaktır; mevcut doğrulama hatasını çöz."),
      rule("builtin-secret-write", "file", "block", "minimal",
           "Dosya yazımında açık API anahtarı engeli",
           "Kod ya da not dosyasına açık Anthropic, GitHub veya AWS anahtarı yazılmasını "
           "durdurur.",
           {{"content", "regex_match",
             R"((?:sk-ant-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16}))"}},
           "Dosya içeriğinde açık API/bulut anahtarı deseni tespit edildi; sırrı çıkarıp ortam "
           "değişkeni kullan."),
      rule("builtin-console-log", "file", "warn", "strict", "Strict profilde console.log uyarısı",
           "Sıkı profilde üretim koduna unutulan console.log çağrısı için uyarı verir.",
           {{"new_text", "regex_match", R"(\bconsole\.log\()"}},
           "Strict profil uyarısı: kodda `console.log(` kalmış; yapılandırılmış günlük veya "
           "temizlik önerilir."),
  };
  return rules;
}

const std::vector<HookRulePack>& domainHookRulePacks() {
  static const std::vector<HookRulePack> packs = {
      {"postgres-rls",
       "PostgreSQL RLS ve Göç Güvenliği",
       "SQL göçlerinde satır düzeyi güvenlik (RLS) korumasını ve yıkıcı şema komutlarını "
       "denetler.",
       {"atlas", "argus"},
       {
           rule("domain-pg-disable-rls", "file", "block", "minimal",
                "SQL göçünde RLS kapatma engeli",
                "Çok kiracılı izolasyonu bozan DISABLE ROW LEVEL SECURITY ifadesini engeller.",
                {{"file_path", "ends_with", ".sql"},
                 {"content", "regex_match", R"(DISABLE\s+ROW\s+LEVEL\s+SECURITY)"}},
                "Çok kiracılı RLS izolasyonunu kaldıran `DISABLE ROW LEVEL SECURITY` komutu "
                "yasaktır."),
           rule("domain-pg-drop-cascade", "file", "block", "standard",
                "SQL göçünde kontrolsüz DROP TABLE/SCHEMA engeli",
                "Üretim verisi silebilecek DROP TABLE veya DROP SCHEMA deyimlerini durdurur.",
                {{"file_path", "ends_with", ".sql"},
                 {"content", "regex_match", R"(DROP\s+(?:TABLE|SCHEMA)\b)"}},
                "`DROP TABLE`/`DROP SCHEMA` içeren göç insan onayı olmadan uygulanamaz; geri "
                "alınabilir geçiş yaz."),
           rule("domain-pg-create-table-rls-hint", "file", "warn", "standard",
                "Yeni SQL tablosunda ENABLE ROW LEVEL SECURITY uyarısı",
                "Yeni tablo oluşturan göçlerde RLS etkinleştirme satırı eksikse uyarır.",
                {{"file_path", "ends_with", ".sql"},
                 {"content", "regex_match", R"(CREATE\s+TABLE\b)"},
                 {"content", "not_contains", "ENABLE ROW LEVEL SECURITY"}},
                "Yeni tablo içeren SQL göçünde `ENABLE ROW LEVEL SECURITY` ve kiracı politikası "
                "eklemeyi doğrula."),
       }},
      {"nextjs-perf",
       "Next.js ve React Performans Sınırları",
       "İstemci paketine Node modülü sızmasını, optimize edilmemiş görselleri ve geniş varil "
       "exportları yakalar.",
       {"atlas"},
       {
           rule("domain-next-node-in-client", "file", "block", "minimal",
                "İstemci bileşeninde node: modülü içe aktarma engeli",
                "\"use client\" taşıyan dosyaya node: yerleşik modülü eklenmesini engeller.",
                {{"content", "regex_match", R"(['"]use client['"])"},
                 {"content", "regex_match", R"(from\s+['"]node:)"}},
                "İstemci bileşeninde (`use client`) `node:` modülü içe aktarılamaz; sunucu "
                "sınırı dışında tut."),
           rule("domain-next-raw-img", "file", "warn", "strict",
                "TSX bileşeninde ham <img> etiketi uyarısı",
                "Next.js uygulamasında optimize edilmemiş ham <img> etiketi kullanımını bildirir.",
                {{"file_path", "ends_with", ".tsx"},
                 {"new_text", "regex_match", R"(<img\s+[^>]*src=)"}},
                "Ham `<img>` yerine boyutlandırılmış `next/image` veya önbellekli görsel "
                "bileşeni tercih et."),
           rule("domain-next-barrel-wildcard", "file", "warn", "standard",
                "Next.js uygulamasında joker (export *) varil uyarısı",
                "Tree-shaking maliyetini artıran geniş `export *` yeniden dışa aktarımlarını "
                "uyarır.",
                {{"file_path", "contains", "apps/app/"},
                 {"new_text", "regex_match", R"(export\s+\*\s+from\s+['"])"}},
                "Paket şişmesini önlemek için `export *` yerine açık adlandırılmış dışa aktarım "
                "kullan."),
       }},
      {"security-review",
       "Derin Güvenlik İnceleme Kapıları",
       "XSS vektörleri, dinamik kod çalıştırma ve şablon interpolasyonlu ham SQL risklerini "
       "engeller.",
       {"argus", "atlas"},
       {
           rule("domain-sec-dangerous-html", "file", "warn", "standard",
                "dangerouslySetInnerHTML kullanım uyarısı",
                "Doğrudan HTML enjeksiyonu doğurabilecek React prop kullanımını uyarır.",
                {{"file_path", "regex_match", R"(\.(?:ts|tsx)$)"},
                 {"content", "contains", "dangerouslySetInnerHTML"}},
                "`dangerouslySetInnerHTML` XSS riski taşır; önce çıktıyı temizle veya yapısal "
                "JSX kullan."),
           rule("domain-sec-dynamic-eval", "file", "block", "standard",
                "Dinamik eval / new Function çalıştırma engeli",
                "Uygulama kodunda eval() ve new Function() kullanımını güvenlik gereği durdurur.",
                {{"file_path", "regex_match", R"(\.(?:ts|tsx|js|jsx|mjs|cjs)$)"},
                 {"content", "regex_match", R"((?:\beval\s*\(|\bnew\s+Function\s*\())"}},
                "Dinamik `eval(` veya `new Function(` çağrısı kod enjeksiyonu riski nedeniyle "
                "yasaktır."),
           rule("domain-sec-sql-raw-interp", "file", "block", "standard",
                "Şablon dizgeli ham SQL interpolasyonu engeli",
                "Parametresiz `${...}` interpolasyonu içeren sql.raw çağrısını engeller.",
                {{"file_path", "ends_with", ".ts"},
                 {"content", "regex_match", R"(sql\.raw\s*\(\s*`[^`]*\$\{)"}},
                "`sql.raw` içinde `${...}` interpolasyonu SQL enjeksiyonu riskidir; parametreli "
                "sorgu kullan."),
       }},
  };
  return packs;
}

std::vector<HookRule> getDomainHookRules(const std::vector<std::string>& packIds) {
  const std::set<std::string> wanted(packIds.begin(), packIds.end());
  std::vector<HookRule> out;
  std::set<std::string> seen;
  for (const auto& pack : domainHookRulePacks()) {
    if (!wanted.count(pack.id)) continue;
    for (const auto& r : pack.rules) {
      if (seen.insert(r.id).second) out.push_back(r);
    }
  }
  return out;
}

}  // namespace vm::rules
