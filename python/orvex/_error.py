"""The one exception of the orvex package."""


class Error(Exception):
    """A result other than success from the library or a module.

    code is the aErr number, name its name ("aErrTimeout") and description its text.
    """

    def __init__(self, code, name, description):
        super().__init__(code, name, description)
        self.code = code
        self.name = name
        self.description = description

    def __str__(self):
        return "%s: %s" % (self.name, self.description)
