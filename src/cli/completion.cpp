/*
 * Hands out the completion script for a shell as fixed text. Once loaded, each script gathers the
 * words before the cursor, runs the program's __complete command with them and the current word,
 * and turns the reply into the shell's own candidates. The directive comes on the last line, so
 * the scripts separate it from the candidates before choosing between these and directory names.
 * Its numbers and the tab between value and description are shared with Complete, so a change to
 * the reply format must be made in every script too.
 */
#include "cli/completion.h"

namespace vesk::cli {

namespace {

// Every script asks `vesk __complete <words...> <current>` for candidates:
// lines of "value<TAB>description", then ":<directive>" where 0 allows
// file names when nothing matched, 1 forbids them and 2 wants directories.

constexpr const char* kBash = R"SH(# bash completion for vesk
#
# Load it into the current shell:
#   eval "$(vesk completion bash)"
# or install it for every new shell, for example:
#   vesk completion bash > ~/.local/share/bash-completion/completions/vesk

__vesk_compopt() {
    # compopt needs bash 4; older shells simply get fewer niceties.
    type compopt >/dev/null 2>&1 && compopt "$@" 2>/dev/null
    return 0
}

__vesk_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=()
    local i w glue=0
    # bash splits "--flag=value" at "="; put the pieces back together.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == "=" && ${#words[@]} -gt 0 ]]; then
            words[${#words[@]}-1]+="="
            glue=1
        elif ((glue)); then
            words[${#words[@]}-1]+=$w
            glue=0
        else
            words+=("$w")
        fi
    done
    local current=$cur
    if ((glue)); then
        current=${words[${#words[@]}-1]}$cur
        unset "words[${#words[@]}-1]"
    elif [[ $cur == "=" && ${#words[@]} -gt 0 ]]; then
        current=${words[${#words[@]}-1]}=
        unset "words[${#words[@]}-1]"
        cur=
    fi

    local out
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" "$current" 2>/dev/null) || return 0

    local line directive=0
    local -a candidates=()
    while IFS= read -r line; do
        if [[ $line == :* ]]; then
            directive=${line#:}
        elif [[ -n $line ]]; then
            candidates+=("${line%%$'\t'*}")
        fi
    done <<< "$out"

    COMPREPLY=()
    case $directive in
    2)
        __vesk_compopt -o filenames
        while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$cur")
        ;;
    *)
        COMPREPLY=("${candidates[@]}")
        if ((${#COMPREPLY[@]} == 0 && directive == 0)); then
            __vesk_compopt -o filenames
            while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$cur")
        fi
        ;;
    esac
    return 0
}

complete -F __vesk_complete vesk
)SH";

// "#compdef" must stay on the first line, where compinit looks for it, so the raw string opens
// right before it. The (@) flags keep empty words as separate arguments. _describe splits an entry
// at a colon, hence the escaping of colons in names. For "--path=/t", compset moves "--path=" out
// of the way so that paths are matched against "/t" alone. The closing test serves both ways of
// loading: autoloaded as _vesk it completes at once, sourced it registers the function.
constexpr const char* kZsh = R"SH(#compdef vesk
# zsh completion for vesk
#
# Load it into the current shell (after compinit):
#   source <(vesk completion zsh)
# or install it as _vesk in a directory on $fpath, for example:
#   vesk completion zsh > "${fpath[1]}/_vesk"

_vesk() {
    local current=${(Q)words[CURRENT]}
    local -a before candidates
    before=("${(@Q)words[2,CURRENT-1]}")

    local out
    out=$("${words[1]}" __complete "${before[@]}" "$current" 2>/dev/null) || return 1

    local line name desc directive=0
    for line in "${(@f)out}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
        elif [[ -n $line ]]; then
            name=${line%%$'\t'*}
            desc=
            [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
            candidates+=("${name//:/\\:}${desc:+:$desc}")
        fi
    done

    if [[ $directive == 2 ]]; then
        [[ $current == -*=* ]] && compset -P '*='
        _path_files -/
        return
    fi
    if (( ${#candidates} )); then
        _describe -t vesk 'vesk' candidates
        return
    fi
    [[ $directive == 0 ]] && _files
}

if [[ $funcstack[1] == _vesk ]]; then
    _vesk "$@"
else
    compdef _vesk vesk
fi
)SH";

// fish reads "value<TAB>description" itself, so candidate lines are printed unchanged once the
// directive has been taken off the end. fish replaces the whole token, so for "--path=/t" the
// prefix "--path=" is cut off, directories are looked up for "/t", and the prefix is put back on
// each result. The first complete call erases earlier rules, so loading the script twice does not
// double them; -f in the second turns off fish's own file names.
constexpr const char* kFish = R"SH(# fish completion for vesk
#
# Load it into the current shell:
#   vesk completion fish | source
# or install it for every new shell:
#   vesk completion fish > ~/.config/fish/completions/vesk.fish

function __vesk_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out (command $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null)
    or return
    test (count $out) -gt 0
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]

    switch $directive
        case 2
            # A value may follow "--flag=" in the same word.
            set -l prefix (string match -r -- '^-[^=]*=' $current)
            or set prefix ''
            set -l value (string replace -r -- '^-[^=]*=' '' $current)
            for dir in (__fish_complete_directories $value)
                echo $prefix$dir
            end
        case '*'
            printf '%s\n' $out
            if test (count $out) -eq 0 -a "$directive" = 0
                __fish_complete_path $current
            end
    end
end

complete -c vesk -e
complete -c vesk -f -a '(__vesk_complete)'
)SH";

// The @( ) around the call keeps the output an array even when it is a single line, so Count and
// [-1] work on a reply of just ":1". The Count test before the slice matters in that case: 0..-1
// would select the directive line as a candidate. Splitting into at most two parts keeps later
// tabs in the description. A candidate without a description uses its name, because
// CompletionResult rejects an empty tooltip.
constexpr const char* kPowerShell = R"SH(# PowerShell completion for vesk
#
# Load it into the current session:
#   vesk completion powershell | Out-String | Invoke-Expression
# or add that line to your $PROFILE.

Register-ArgumentCompleter -Native -CommandName 'vesk' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words before the one under the cursor, program name excluded.
    $elements = @($commandAst.CommandElements)
    $words = @()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element.Extent.EndOffset -ge $cursorPosition) { break }
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $words += $element.Value
        } else {
            $words += $element.Extent.Text
        }
    }

    # Older argument passing drops empty strings; '""' survives as one.
    $current = $wordToComplete
    if ($current -eq '') {
        $legacy = -not (Test-Path variable:PSNativeCommandArgumentPassing) -or
            $PSNativeCommandArgumentPassing -eq 'Legacy'
        if ($legacy) { $current = '""' }
    }

    $program = $elements[0].Extent.Text
    $out = @(& $program __complete @words $current 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = [int]($out[-1].TrimStart(':'))
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }

    if ($directive -eq 2) {
        $prefix = ''
        $value = $wordToComplete
        if ($wordToComplete -match '^(-[^=]*=)(.*)$') {
            $prefix = $Matches[1]
            $value = $Matches[2]
        }
        Get-ChildItem -Directory -Path "$value*" -ErrorAction SilentlyContinue | ForEach-Object {
            $text = $prefix + $_.Name
            [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderContainer', $_.FullName)
        }
        return
    }

    $results = @()
    foreach ($line in $lines) {
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $description = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $name }
        if ($name.StartsWith($wordToComplete)) {
            $results += [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
        }
    }
    if ($results.Count -gt 0) { return $results }
    # Returning nothing would let PowerShell fall back to file names.
    if ($directive -eq 1) { return '' }
}
)SH";

}  // namespace

// Copies the chosen script into a new string, byte for byte: the raw literals leave backslashes,
// quotes and dollar signs for the shell to interpret.
std::string CompletionScript(Shell shell) {
  switch (shell) {
    case Shell::Bash:
      // Bash may split "--path=/t" into "--path", "=" and "/t". The script sends the joined word
      // to the program but matches directories against "/t", the piece that bash will replace.
      return kBash;
    case Shell::Zsh:
      return kZsh;
    case Shell::Fish:
      return kFish;
    case Shell::PowerShell:
      return kPowerShell;
  }
  // Reached only for a value without a case above; the caller then gets an empty script, not an
  // error.
  return "";
}

}  // namespace vesk::cli
