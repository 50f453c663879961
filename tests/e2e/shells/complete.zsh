# Completes the line $2 the way zsh does on Tab, with compinit and the completion script $1
# loaded, in an interactive zsh on a pseudo-terminal; prints each match zsh added, one a line.
# The markers are split in what is typed, so that the terminal's echo of it never holds them.
zmodload zsh/zpty || exit 1
script=$1 line=$2
zpty qzshell zsh -f -i
zpty -w qzshell "PS1='' PROMPT_EOL_MARK=''; autoload -Uz compinit; compinit -u -D"
zpty -w qzshell "source ${(q)script}"
# Every match reaches the real compadd; a copy of each is printed on the terminal first.
zpty -w qzshell 'compadd() { local -a m; builtin compadd -A m "$@"; print -rl -- "<mat""ch>"${^m}; builtin compadd "$@"; }'
zpty -w qzshell 'qz-complete() { print -r -- "<beg""in>"; zle complete-word; print -r -- "<e""nd>"; }; zle -N qz-complete; bindkey "^I" qz-complete'
zpty -n -w qzshell "$line"$'\t'
out=
zpty -r qzshell out '*<end>*'
zpty -d qzshell
print -r -- "${out##*<begin>}" | tr -d '\r' | sed -n 's/^<match>//p'
