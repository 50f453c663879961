# Completes the line $argv[2] the way fish does on Tab, with the completion script $argv[1]
# loaded; prints each candidate, one a line.
source $argv[1]; or exit 1
complete -C $argv[2] | string replace -r '\t.*' ''
true  # string replace fails when no candidate has a description
