#include "completion.hpp"

#include "terminal.hpp"
#include "text.hpp"

namespace qz {

namespace {

constexpr std::string_view completionUsage = "usage: qz completion bash|zsh|fish|powershell";

// As usage shows them: a one-letter flag with one dash ("-H"), longer names with two.
std::string dashed(const FlagName& f) {
  return (f.name.size() == 1 ? "-" : "--") + f.name;
}

// The words of the items joined by separator.
template <class Range, class Word>
std::string joined(const Range& items, Word word, std::string_view separator = " ") {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += word(item);
  }
  return out;
}

std::string flagList(const CompletedCommand& c) {
  return joined(c.flags, dashed);
}

// The names of the flags that take a value, which the next word then is.
std::string valuedNames(const CompletedCommand& c) {
  std::vector<std::string> names;
  for (const auto& f : c.flags) {
    if (f.takesValue) names.push_back(f.name);
  }
  return joined(names, [](const std::string& n) { return n; });
}

std::string commandWords(const std::vector<CompletedCommand>& commands) {
  return joined(commands, [](const CompletedCommand& c) { return c.word; });
}

std::string shellWords() {
  return joined(completionShells, [](std::string_view s) { return std::string(s); });
}

// Endpoint names are the service's text: only names of these characters are offered, so that
// none can bring quotes, spaces or shell syntax onto the command line.
constexpr std::string_view nameCharacters = "A-Za-z0-9._-";

std::string bashScript(const std::vector<CompletedCommand>& commands) {
  std::string cases;
  for (const auto& c : commands) {
    cases +=
        "    " + c.word + ") flags='" + flagList(c) + "' valued=' " + valuedNames(c) + " ' ;;\n";
  }
  return "# qz completion for bash. To load it in every shell, add to ~/.bashrc:\n"
         "#   source <(qz completion bash)\n"
         "_qz_endpoint_names() {\n"
         "  command -v timeout >/dev/null 2>&1 || return 0\n"
         "  timeout 1 \"$1\" endpoints --json 2>/dev/null |\n"
         "    grep -o '\"name\": *\"[" +
         std::string(nameCharacters) +
         "]*\"' | sed 's/.*\"\\([^\"]*\\)\"$/\\1/'\n"
         "}\n"
         "_qz_complete() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  # --flag=value arrives as three words: --flag, = and the value.\n"
         "  if [[ $cur == = ]]; then\n"
         "    cur=\n"
         "  elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then\n"
         "    prev=${COMP_WORDS[COMP_CWORD-2]}\n"
         "  fi\n"
         "  if ((COMP_CWORD == 1)); then\n"
         "    mapfile -t COMPREPLY < <(compgen -W '" +
         commandWords(commands) +
         "' -- \"$cur\")\n"
         "    return\n"
         "  fi\n"
         "  local flags valued\n"
         "  case ${COMP_WORDS[1]} in\n" +
         cases +
         "    *) return ;;\n"
         "  esac\n"
         "  local name=${prev#-}\n"
         "  name=${name#-}\n"
         "  if [[ $prev == -* && $valued == *\" $name \"* ]]; then\n"
         "    case $name in\n"
         "      endpoint)\n"
         "        mapfile -t COMPREPLY < <(compgen -W \"$(_qz_endpoint_names "
         "\"${COMP_WORDS[0]}\")\""
         " -- \"$cur\") ;;\n"
         "      body)\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
         "    esac\n"
         "    return\n"
         "  fi\n"
         "  if [[ ${COMP_WORDS[1]} == completion && $cur != -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W '" +
         shellWords() +
         "' -- \"$cur\")\n"
         "    return\n"
         "  fi\n"
         "  mapfile -t COMPREPLY < <(compgen -W \"$flags\" -- \"$cur\")\n"
         "}\n"
         "complete -F _qz_complete qz qz.exe\n";
}

std::string zshScript(const std::vector<CompletedCommand>& commands) {
  std::string cases;
  for (const auto& c : commands) {
    cases += "    " + c.word + ") flags=(" + flagList(c) + ") valued=(" + valuedNames(c) + ") ;;\n";
  }
  return "#compdef qz qz.exe\n"
         "# qz completion for zsh. To load it in every shell, add to ~/.zshrc, after compinit:\n"
         "#   source <(qz completion zsh)\n"
         "_qz_endpoint_names() {\n"
         "  (( $+commands[timeout] )) || return 0\n"
         "  timeout 1 \"$1\" endpoints --json 2>/dev/null |\n"
         "    grep -o '\"name\": *\"[" +
         std::string(nameCharacters) +
         "]*\"' | sed 's/.*\"\\([^\"]*\\)\"$/\\1/'\n"
         "}\n"
         "_qz() {\n"
         "  if (( CURRENT == 2 )); then\n"
         "    compadd -- " +
         commandWords(commands) +
         "\n"
         "    return\n"
         "  fi\n"
         "  local -a flags valued\n"
         "  case $words[2] in\n" +
         cases +
         "    *) return 1 ;;\n"
         "  esac\n"
         "  # The flag whose value is being completed: --flag=value or --flag value.\n"
         "  local name=\n"
         "  if [[ $PREFIX == -*=* ]]; then\n"
         "    name=${${${PREFIX%%=*}#-}#-}\n"
         "    compset -P '*='\n"
         "  elif [[ $words[CURRENT-1] == -* ]]; then\n"
         "    name=${${words[CURRENT-1]#-}#-}\n"
         "  fi\n"
         "  if [[ -n $name ]] && (( ${valued[(Ie)$name]} )); then\n"
         "    case $name in\n"
         "      endpoint)\n"
         "        local -a names=(${(f)\"$(_qz_endpoint_names $words[1])\"})\n"
         "        compadd -- $names ;;\n"
         "      body) _files ;;\n"
         "    esac\n"
         "    return\n"
         "  fi\n"
         "  if [[ $words[2] == completion && $PREFIX != -* ]]; then\n"
         "    compadd -- " +
         shellWords() +
         "\n"
         "    return\n"
         "  fi\n"
         "  compadd -- $flags\n"
         "}\n"
         "compdef _qz qz qz.exe\n";
}

// One complete line per flag: -l for --name, -o for -H; a value flag requires its value, a
// file for --body, an endpoint name for --endpoint, nothing offered for the others.
std::string fishFlag(const std::string& word, const FlagName& f) {
  std::string line = "    complete -c $qz -n '__qz_command " + word + "' " +
                     (f.name.size() == 1 ? "-o " : "-l ") + f.name;
  if (!f.takesValue) return line + "\n";
  if (f.name == "endpoint") return line + " -x -a '(__qz_endpoint_names)'\n";
  if (f.name == "body") return line + " -r -F\n";
  return line + " -x\n";
}

std::string fishScript(const std::vector<CompletedCommand>& commands) {
  std::string lines;
  for (const auto& c : commands) {
    for (const auto& f : c.flags) lines += fishFlag(c.word, f);
  }
  return "# qz completion for fish. To load it in every shell, add to "
         "~/.config/fish/config.fish:\n"
         "#   qz completion fish | source\n"
         "function __qz_endpoint_names\n"
         "    command -q timeout; or return 0\n"
         "    set -l qz (commandline -opc)[1]\n"
         "    timeout 1 $qz endpoints --json 2>/dev/null | string match -rag '\"name\": *\"([" +
         std::string(nameCharacters) +
         "]+)\"'\n"
         "end\n"
         "# With no words: no command word is typed yet. Else: the command word is one of them.\n"
         "function __qz_command\n"
         "    set -l words (commandline -opc)\n"
         "    if test (count $argv) -eq 0\n"
         "        test (count $words) -eq 1\n"
         "    else\n"
         "        test (count $words) -ge 2; and contains -- $words[2] $argv\n"
         "    end\n"
         "end\n"
         "for qz in qz qz.exe\n"
         "    complete -c $qz -f\n"
         "    complete -c $qz -n __qz_command -a '" +
         commandWords(commands) +
         "'\n"
         "    complete -c $qz -n '__qz_command completion' -a '" +
         shellWords() + "'\n" + lines + "end\n";
}

std::string powershellList(const std::vector<std::string>& words) {
  return "@(" +
         joined(
             words, [](const std::string& w) { return "'" + w + "'"; }, ", ") +
         ")";
}

std::string powershellScript(const std::vector<CompletedCommand>& commands) {
  std::vector<std::string> words;
  std::string flags, valued;
  for (const auto& c : commands) {
    words.push_back(c.word);
    std::vector<std::string> all, withValue;
    for (const auto& f : c.flags) {
      all.push_back(dashed(f));
      if (f.takesValue) withValue.push_back(f.name);
    }
    flags += "        '" + c.word + "' = " + powershellList(all) + "\n";
    valued += "        '" + c.word + "' = " + powershellList(withValue) + "\n";
  }
  std::vector<std::string> shells(completionShells.begin(), completionShells.end());
  return "# qz completion for PowerShell. To load it in every session, add to $PROFILE:\n"
         "#   qz completion powershell | Out-String | Invoke-Expression\n"
         "Register-ArgumentCompleter -Native -CommandName 'qz', 'qz.exe' -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $commands = " +
         powershellList(words) +
         "\n"
         "    $shells = " +
         powershellList(shells) +
         "\n"
         "    $flags = @{\n" +
         flags +
         "    }\n"
         "    $valued = @{\n" +
         valued +
         "    }\n"
         "    # Names from qz endpoints --json, given one second; nothing when that fails.\n"
         "    function Get-QzEndpointNames($program) {\n"
         "        try {\n"
         "            $exe = (Get-Command -Name $program -CommandType Application "
         "-ErrorAction Stop | Select-Object -First 1).Source\n"
         "            $start = [System.Diagnostics.ProcessStartInfo]::new($exe, "
         "'endpoints --json')\n"
         "            $start.UseShellExecute = $false\n"
         "            $start.CreateNoWindow = $true\n"
         "            $start.RedirectStandardOutput = $true\n"
         "            $start.RedirectStandardError = $true\n"
         "            $process = [System.Diagnostics.Process]::Start($start)\n"
         "            $out = $process.StandardOutput.ReadToEndAsync()\n"
         "            $null = $process.StandardError.ReadToEndAsync()\n"
         "            if (-not $process.WaitForExit(1000)) {\n"
         "                $process.Kill()\n"
         "                return\n"
         "            }\n"
         "            if ($process.ExitCode -ne 0) { return }\n"
         "            @($out.Result | ConvertFrom-Json) | ForEach-Object { $_.name } |\n"
         "                Where-Object { $_ -cmatch '^[" +
         std::string(nameCharacters) +
         "]+$' }\n"
         "        } catch {\n"
         "        }\n"
         "    }\n"
         "    # The words before the one being completed, which ends at the cursor.\n"
         "    $before = @($commandAst.CommandElements |\n"
         "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n"
         "        ForEach-Object { $_.Extent.Text })\n"
         "    $kind = 'ParameterValue'\n"
         "    $prefix = ''\n"
         "    $current = $wordToComplete\n"
         "    if ($before.Count -le 1) {\n"
         "        $candidates = $commands\n"
         "    } else {\n"
         "        $command = $before[1]\n"
         "        $name = ''\n"
         "        if ($current -match '^(--?([^=]+))=(.*)$') {\n"
         "            $name = $Matches[2]\n"
         "            $prefix = $Matches[1] + '='\n"
         "            $current = $Matches[3]\n"
         "        } elseif ($before[-1] -like '-*') {\n"
         "            $name = $before[-1].TrimStart('-')\n"
         "        }\n"
         "        if ($name -ne '' -and $valued[$command] -ccontains $name) {\n"
         "            switch -CaseSensitive ($name) {\n"
         "                'endpoint' { $candidates = @(Get-QzEndpointNames $before[0]) }\n"
         "                default { return }  # PowerShell completes file names itself\n"
         "            }\n"
         "        } elseif ($command -ceq 'completion' -and $current -notlike '-*') {\n"
         "            $candidates = $shells\n"
         "        } else {\n"
         "            $candidates = $flags[$command]\n"
         "            $kind = 'ParameterName'\n"
         "        }\n"
         "    }\n"
         "    $candidates | Where-Object { $_ -clike \"$current*\" } | ForEach-Object {\n"
         "        [System.Management.Automation.CompletionResult]::new($prefix + $_, $_, $kind, "
         "$_)\n"
         "    }\n"
         "}\n";
}

}  // namespace

std::optional<std::string> completionScript(std::string_view shell,
                                            const std::vector<CompletedCommand>& commands) {
  if (shell == "bash") return bashScript(commands);
  if (shell == "zsh") return zshScript(commands);
  if (shell == "fish") return fishScript(commands);
  if (shell == "powershell") return powershellScript(commands);
  return std::nullopt;
}

std::string completionHelp(std::string_view program) {
  const std::string p(program);
  return "Usage: " + p +
         " completion bash|zsh|fish|powershell\n"
         "\n"
         "Prints a script that completes " +
         p +
         "'s command words, each command's flags, endpoint names after\n"
         "--endpoint, file names after --body and the shells after completion.\n"
         "\n"
         "To load it in every new shell, add this line to the shell's profile:\n"
         "  bash        ~/.bashrc                   source <(" +
         p +
         " completion bash)\n"
         "  zsh         ~/.zshrc, after compinit    source <(" +
         p +
         " completion zsh)\n"
         "  fish        ~/.config/fish/config.fish  " +
         p +
         " completion fish | source\n"
         "  PowerShell  $PROFILE                    " +
         p + " completion powershell | Out-String | Invoke-Expression\n";
}

Status runCompletion(const std::vector<std::string>& args,
                     const std::vector<CompletedCommand>& commands) {
  FlagSet flags("completion", FlagSet::OnError::returnError);
  flags.setOutput([](std::string_view) {});  // the help below says more than the flag usage
  auto words = parse(flags, args);
  if (!words && words.error().msg == helpRequestedMessage)
    return writeOutChecked(completionHelp("qz"));
  if (!words) return fail(words.error().msg + "\n" + std::string(completionUsage));
  if (words->size() != 1) return fail(std::string(completionUsage));
  auto script = completionScript(words->front(), commands);
  if (!script) {
    return fail(quote(words->front()) +
                " is not a shell qz completes: give bash, zsh, fish or "
                "powershell");
  }
  return writeOutChecked(*script);
}

}  // namespace qz
